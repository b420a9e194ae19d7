// Agent mail with real seats on the real program. The agent programs cannot
// run here: the fake agent of the seats' testdata stands in for claude,
// first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

const std::string A_seats_mail = "/api/projects/p1/agent-mail";

// The members are built in this order and need it: the directory first, then the fake agent
// installed in it, then the server, whose PATH has to find that agent from the start. Moving a
// member changes the order.
struct Plane_seats_mail {
  rez::testing::TempDir w;
  std::filesystem::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}};
  Plane_seats_mail() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  // Sends the machine token with each call and the agent's name only when there is one. A request
  // that gets no answer comes back as an empty Answer, so it is up to the caller to check the
  // status.
  kf::Answer as(const std::string& who, const std::string& method, const std::string& target,
                const std::string& body = "") const {
    kf::Fields h{{"x-rez-token", kf::kToken}};
    if (!who.empty()) h.emplace_back("x-rez-agent", who);
    auto a = kf::request(s.port, method, target, "127.0.0.1", h, body);
    return a ? std::move(*a) : kf::Answer{};
  }
  // Reads the file again at each call, so a lease fetched earlier does not follow later changes. A
  // file that does not parse gives a null value.
  json::Value lease() const {
    return json::parse(rez::testing::read_file(s.home.root() / "p1/.rez/lead.json")).value_or(json::Value());
  }
};

}  // namespace

TEST(AgentMailWithSeats, ALiveSeatHoldsTheLeadUntilItEnds) {
  Plane_seats_mail p;
  // w1 is only a name in a header here, with no seat behind it; that is enough to take a lease
  // nobody holds, but not to keep it once boss asks.
  ASSERT_EQ(p.as("w1", "POST", A_seats_mail + "/inbox", R"({"as":"lead","s":0})").status, 200u);  // w1 takes the free lease
  auto started = p.as("", "POST", "/api/agents", R"({"name":"boss","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  auto b = p.as("boss", "POST", A_seats_mail + "/inbox", R"({"as":"lead","s":0})");
  ASSERT_EQ(b.status, 200u) << b.body;  // w1 is no seat at all: its lease was gone
  auto lease = p.lease();
  EXPECT_EQ(json::write(*lease.find("holder")), R"({"seat":"boss"})");
  // A copy, because `lease` is read again after the seat has ended, and the old value is needed to
  // recognise boss's entry under `previous`.
  const auto since = lease.find("since")->as_string();
  EXPECT_EQ(json::write(*lease.find("previous")->as_array()[0].find("holder")), R"({"seat":"w1"})");

  auto w1 = p.as("w1", "POST", A_seats_mail + "/inbox", R"({"as":"lead","s":0})");
  EXPECT_EQ(w1.status, 409u);
  EXPECT_EQ(w1.json().find("error")->as_string(), "not_lead");
  EXPECT_EQ(w1.json().find("since")->as_string(), since);

  // Deleting the agent ends the seat. Nothing hands the lease over: w1's next request finds the
  // holder gone and takes it.
  ASSERT_EQ(p.s.call("DELETE", "/api/agents/boss").status, 200u);
  auto taken = p.as("w1", "POST", A_seats_mail + "/inbox", R"({"as":"lead","s":0})");
  ASSERT_EQ(taken.status, 200u) << taken.body;
  lease = p.lease();
  EXPECT_EQ(json::write(*lease.find("holder")), R"({"seat":"w1"})");
  const auto& prev = lease.find("previous")->as_array()[0];
  EXPECT_EQ(json::write(*prev.find("holder")), R"({"seat":"boss"})");
  EXPECT_EQ(prev.find("since")->as_string(), since);
  EXPECT_EQ(prev.find("how")->as_string(), "gone");
}

TEST(AgentMailWithSeats, ASeatStartedByAnAgentIsItsWorker) {
  Plane_seats_mail p;
  // The x-rez-agent header of the start request decides who the worker reports to, so coord
  // becomes w5's coordinator without being named in the body.
  auto started = p.as("coord", "POST", "/api/agents", R"({"name":"w5","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  // The start answers who the worker reports to and its state; the mail keeps the record.
  EXPECT_EQ(json::write(*started.json().find("worker")), R"({"coordinator":"coord","state":"running"})");
  EXPECT_TRUE(started.json().find("workerError")->is_null());

  auto list = p.as("", "GET", A_seats_mail).json();
  // Refers into `list`, so it is valid only until `list` is assigned again after the report; the
  // last use of w5 has to come before that.
  const auto& w5 = list.find("workers")->as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : w5.as_object()) keys.push_back(k);
  // A Claude seat's worker record carries the session it started.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "coordinator", "cwd", "startedAt", "sessionId", "state"}));
  EXPECT_EQ(w5.find("sessionId")->as_string(), started.json().find("sessionId")->as_string());

  auto me = p.as("w5", "GET", A_seats_mail + "/me");
  ASSERT_EQ(me.status, 200u) << me.body;
  const auto md = me.json().find("markdown")->as_string();
  const std::string head = "# Where you are\n\nYou are worker `w5`, started by `coord`. Your working directory is `" +
                           w5.find("cwd")->as_string() + "`.\n\n`coord` cannot see this terminal,";
  EXPECT_EQ(md.rfind(head, 0), 0u) << md;
  EXPECT_EQ(p.as("w5", "POST", A_seats_mail + "/ask", R"({"question":"q"})").json().find("message")->find("to")->as_string(),
            "coord");
  auto done = p.as("w5", "POST", A_seats_mail + "/done", R"({"outcome":"succeeded","summary":" built it ","files":["a.c",""]})");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_FALSE(done.json().find("already")->as_bool());
  // The roster is fetched again because the earlier answer is a snapshot from before the report,
  // when the state was still running.
  list = p.as("", "GET", A_seats_mail).json();
  EXPECT_EQ(list.find("workers")->as_array().at(0).find("state")->as_string(), "succeeded");
  EXPECT_TRUE(list.find("workers")->as_array().at(0).find("finishedAt"));

  // The person's own start reports to lead.
  auto own = p.as("", "POST", "/api/agents", R"({"name":"w6","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(own.json().find("worker")->find("coordinator")->as_string(), "lead");
  (void)p.s.call("DELETE", "/api/agents/w5");
  (void)p.s.call("DELETE", "/api/agents/w6");
}

// A run's first report settles the task its seat was started on: the task
// moves for the outcome and the commits the seat made in this run go on it
// as evidence; a seat above on the same item keeps it; a seat on a project
// but no item gets only its commits; a name that is no seat gets nothing;
// and a second report moves nothing.
TEST(AgentMailWithSeats, AReportSettlesTheTaskItsSeatWasStartedOn) {
  Plane_seats_mail p;
  auto task_in = [&](const std::string& title) {
    auto made = p.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":")" + title + R"(","fields":{"status":"todo"}})");
    EXPECT_EQ(made.status, 200u) << made.body;
    return made.json().find("record")->find("id")->as_string();
  };
  auto fields_of = [&](const std::string& id) {
    auto got = p.s.call("GET", "/api/projects/p1/c/tasks/" + id);
    EXPECT_EQ(got.status, 200u) << got.body;
    return *got.json().find("record")->find("fields");
  };
  // `by` is the agent that starts the seat, or empty for the person. The body stays open until the
  // last line, so taskId can be left out altogether when there is no task.
  auto start = [&](const std::string& by, const std::string& name, const std::string& task) {
    std::string body = R"({"name":")" + name + R"(","profile":"claude","projectId":"p1")";
    if (!task.empty()) body += R"(,"taskId":")" + task + "\"";
    auto a = p.as(by, "POST", "/api/agents", body + "}");
    EXPECT_EQ(a.status, 200u) << a.body;
  };
  const std::string t1 = task_in("ship it"), t2 = task_in("try it"), t3 = task_in("shared");
  start("coord", "w1", t1);
  start("coord", "w2", t2);
  // boss and w3 share t3, and boss starts w3, which puts boss above it on the same item. This
  // order is what the w3 row below relies on.
  start("", "boss", t3);
  start("boss", "w3", t3);
  start("coord", "w4", "");
  EXPECT_EQ(fields_of(t1).find("status")->as_string(), "doing");

  // w1 commits in its folder during its run: one commit of its own, one of another seat's.
  std::string cwd;
  // Kept in a variable because the loop walks a list inside it; looping over the call's temporary
  // result could leave that reference dangling.
  const json::Value roster = p.as("", "GET", A_seats_mail).json();
  for (const auto& w : roster.find("workers")->as_array())
    if (w.find("name")->as_string() == "w1") cwd = w.find("cwd")->as_string();
  ASSERT_FALSE(cwd.empty());
  // Gives git a name and mail address for these commands, so the commits do not depend on the
  // configuration of the machine the test runs on.
  const std::string git = "git -C '" + cwd + "' -c user.name=t -c user.email=t@e ";
  ASSERT_EQ(rez::testing::run_shell("test -d '" + cwd + "/.git' || git init -q '" + cwd + "'").code, 0);
  // The trailer after the blank line names the seat that made the commit. Both commits are made in
  // w1's folder and during its run, so the trailer is the only thing that tells w1's from w9's.
  ASSERT_EQ(rez::testing::run_shell(git + "commit -q --allow-empty -m 'mine\n\nREZ-Agent: w1'").code, 0);
  ASSERT_EQ(rez::testing::run_shell(git + "commit -q --allow-empty -m 'theirs\n\nREZ-Agent: w9'").code, 0);
  // A full hash has 40 characters here; cutting there drops the newline git prints after it.
  const std::string mine =
      std::string(rez::testing::run_shell(git + "log --format=%H --grep=mine -n1").out.substr(0, 40));

  struct Case {
    std::string who, outcome, task;  // the answer's `task`, written compact
  } cases[] = {
      {"w1", "succeeded",
       R"({"id":")" + t1 + R"(","project":"p1","status":"done","commits":{"added":[")" + mine + R"("]}})"},
      {"w2", "failed", R"({"id":")" + t2 + R"(","project":"p1","status":"blocked","commits":{"added":[]}})"},
      {"w3", "succeeded",
       R"({"id":")" + t3 + R"(","project":"p1","status":null,"leftTo":"the seat above you on the same item","commits":{"added":[]}})"},
      {"w4", "succeeded", R"({"commits":{"added":[]}})"},
      {"ghost", "succeeded", "null"},
  };
  // w1's row lists one commit, as the one marked w9 is not its own. A failed outcome turns t2 to
  // blocked. w3 gets a null status because boss still has the item, w4 has no task and gets
  // commits only, and ghost has no seat and gets null. The texts are compared whole, so the order
  // of keys counts too.
  for (const auto& c : cases) {
    auto done = p.as(c.who, "POST", A_seats_mail + "/done", R"({"outcome":")" + c.outcome + R"(","summary":"over"})");
    ASSERT_EQ(done.status, 200u) << c.who << " " << done.body;
    EXPECT_FALSE(done.json().find("already")->as_bool()) << c.who;
    EXPECT_EQ(json::write(*done.json().find("task")), c.task) << c.who;
  }
  const auto f1 = fields_of(t1);
  EXPECT_EQ(f1.find("status")->as_string(), "done");
  const auto& evidence = f1.find("evidence")->as_array();
  ASSERT_EQ(evidence.size(), 1u) << json::write(f1);
  EXPECT_EQ(evidence[0].find("kind")->as_string(), "commit");
  EXPECT_EQ(evidence[0].find("ref")->as_string(), mine);
  EXPECT_EQ(fields_of(t2).find("status")->as_string(), "blocked");
  EXPECT_EQ(fields_of(t3).find("status")->as_string(), "doing");  // left to boss
  const auto log = p.s.call("GET", "/api/projects/p1/changelog").body;
  // The evidence is logged as a change of its own to t1, with `evidence` as its only field.
  EXPECT_NE(log.find(R"({"collection":"tasks","id":")" + t1 + R"(","fields":["evidence"]})"), std::string::npos) << log;

  // A seat whose program died is started again on the same task, so its
  // report still settles the task.
  const std::string t5 = task_in("resumed");
  start("coord", "w5", t5);
  const std::filesystem::path home = p.s.home.dir / "home";
  const json::Value first = fa::wait_start(home, "w5");
  ASSERT_TRUE(first.find("pid"));
  // SIGKILL cannot be caught, so the program gets no chance to end in an orderly way; compare w6
  // below, which quits by itself.
  ASSERT_EQ(rez::testing::run_shell("kill -9 " + json::write(*first.find("pid"))).code, 0);
  json::Value again_started;
  // Waits for a start with a new pid and for the seat to be idle, since either one alone could be
  // seen too early. The pauses add up to 10 seconds at most: 200 of 50 ms.
  for (int i = 0; i < 200; ++i) {
    again_started = fa::wait_start(home, "w5");
    if (json::write(*again_started.find("pid")) != json::write(*first.find("pid")) &&
        p.s.call("GET", "/api/agents/w5").body.find(R"("agent_status":"idle")") != std::string::npos)
      break;
    std::this_thread::sleep_for(50ms);
  }
  // The loop also ends when its tries run out, so the pid is checked again before the report is
  // sent.
  ASSERT_NE(json::write(*again_started.find("pid")), json::write(*first.find("pid")));
  auto resumed = p.as("w5", "POST", A_seats_mail + "/done", R"({"outcome":"succeeded","summary":"over"})");
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_EQ(json::write(*resumed.json().find("task")),
            R"({"id":")" + t5 + R"(","project":"p1","status":"done","commits":{"added":[]}})");

  // A seat whose program ended by itself: the task moves; which commits
  // were the run's is not known.
  const std::string t6 = task_in("ended");
  start("coord", "w6", t6);
  fa::set_options(home, json::Value(json::Object{{"w6", json::Value(json::Object{{"quit", true}})}}));
  // Up to 100 pauses of 50 ms, 5 seconds in all, for the seat to show as done. Running out of
  // tries is not checked here, which is why the comparison below prints the seat's state when it
  // fails.
  for (int i = 0; i < 100 && p.s.call("GET", "/api/agents/w6").body.find(R"("agent_status":"done")") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  auto ended = p.as("w6", "POST", A_seats_mail + "/done", R"({"outcome":"succeeded","summary":"over"})");
  ASSERT_EQ(ended.status, 200u) << ended.body;
  EXPECT_EQ(json::write(*ended.json().find("task")),
            R"({"id":")" + t6 + R"(","project":"p1","status":"done","commits":{"added":[],"note":"the seat's terminal )"
            R"(is not running, so which commits are this run's is not known: add them with rez_record_set evidenceAdd"}})")
      << p.s.call("GET", "/api/agents/w6").body;

  // Reported again: already there, nothing moves.
  ASSERT_EQ(p.s.call("PATCH", "/api/projects/p1/c/tasks/" + t1, R"({"fields":{"status":"review"}})").status, 200u);
  auto again = p.as("w1", "POST", A_seats_mail + "/done", R"({"outcome":"failed","summary":"again"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_TRUE(again.json().find("already")->as_bool());
  EXPECT_TRUE(again.json().find("task")->is_null());
  EXPECT_EQ(fields_of(t1).find("status")->as_string(), "review");
  EXPECT_EQ(fields_of(t1).find("evidence")->as_array().size(), 1u);
  for (const char* n : {"w1", "w2", "w3", "boss", "w4", "w5", "w6"}) (void)p.s.call("DELETE", std::string("/api/agents/") + n);
}
