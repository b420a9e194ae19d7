// The local executor on the real kivd, against the daemon stub
// (src/orchestration/tab_agents/testdata/daemon-stub.py: the agent daemon is the
// maker's separate program) with the fake agent on PATH as claude.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "seats/seats/fake_agent.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "bin/kivd/fixture.hpp"
#include "base/testing/pattern.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

const fs::path kStub_exec = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";
// These are bare members with no braces around them, so daemon() can splice them into an object
// and add more after them. The digits of the id matter to the tests: the first six after "orc_" go
// into the names made for a node, so node n1 gets the seat "orc-012345-n1" and the job agent
// "orw-012345-n1".
const std::string kOrch = R"("id":"orc_0123456789ab","project":"p1","title":"T")";

// The executor's status once it runs exactly one job.
bool one_job_running(const json::Value& v) {
  // The array test comes before the size and the index, so a status without jobs counts as not
  // yet. A row that exists but has not reached "running" keeps the wait going, and so would a
  // second row.
  const auto& jobs = kf::member(v, "jobs");
  return jobs.is_array() && jobs.as_array().size() == 1 && kf::str(jobs.as_array()[0], "state") == "running";
}

// One kivd, one temporary directory and at most one stub process per test. Member order is part of
// the setup: w must come before agents, bin and s, whose initializers use it. On the way out the
// destructor's body kills the stub first, then the members go in reverse order, so the server goes
// before the directory it was given.
struct Executor {
  rez::testing::TempDir w;
  fs::path agents = w / "agents";
  fs::path bin = fa::install(w.path());
  // The agents root handed to kivd is the directory start_stub() passes to the stub, which is how
  // the two meet. PATH is built from the fake agent's directory, so a seat that starts claude gets
  // the fake one.
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"REZ_AGENTS_ROOT", (w / "agents").string()},
                {"REZ_RESTORE", "0"},
                {"REZ_CHECK_SCOPE", "off"}}};
  // Any value of 0 or less means no stub is running. stop_stub() relies on this, because kill()
  // with -1 would signal every process the user may signal.
  pid_t stub = -1;

  // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. The project made here is the "p1" that kOrch names, so it has to
  // exist before an orchestration is offered.
  Executor() {
    fs::create_directories(agents);
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  ~Executor() { stop_stub(); }
  fs::path home() const { return s.home.dir / "home"; }
  // The text goes to a second file that is then renamed over the real one, so a stub reading at
  // that moment gets the old answers or the new ones, not half of each. The temporary stream
  // closes at the end of its statement, which flushes it before the rename.
  void answers(const std::string& text) const {
    std::ofstream(w / "answers.json.tmp") << text;
    fs::rename(w / "answers.json.tmp", w / "answers.json");
  }
  // The daemon's answers: dispatch states, one orchestration O with these
  // nodes (and O's further members), and further ops.
  void daemon(const std::string& states, const std::string& nodes, const std::string& more = "",
              const std::string& ops = "") const {
    // The pieces are joined as text, so their commas matter: `more` has to begin with one and
    // `ops` must not. `more` follows the defaults, and a test may repeat a member to override one:
    // with `,"running":3` the object holds running 0 and then 3, and the later one is expected to
    // count. orch_claim has no default answer, so a test that wants a claim to succeed passes it
    // in `ops`.
    answers(R"({"orch_dispatch_states":{"ok":true,"result":{"states":)" + states + R"(}},)" +
            R"("orch_ready":{"ok":true,"result":{"orchestrations":[{)" + kOrch +
            R"(,"running":0,"spentUsd":0)" + more + R"(,"nodes":)" + nodes + R"(}]}},)" +
            R"("orch_exec":{"ok":true,"result":{}})" + (ops.empty() ? "" : "," + ops) + "}");
  }
  // The answers file must be there before the stub runs, so an empty object stands in when no test
  // text was set. A daemon.json left by an earlier stub is removed first, otherwise the wait below
  // would end at once on the old file.
  void start_stub() {
    if (!fs::exists(w / "answers.json")) answers("{}");
    fs::remove(agents / ".zuzaro" / "daemon.json");
    stub = ::fork();
    // In the child, execlp returns only on failure. _exit then ends the copy without running the
    // test process's exit handlers or destructors, which would otherwise act on the parent's
    // directory and server.
    if (stub == 0) {
      ::execlp("python3", "python3", kStub_exec.c_str(), agents.c_str(), (w / "answers.json").c_str(), (w / "log").c_str(),
               "0", nullptr);
      ::_exit(127);
    }
    // Up to 200 × 25 ms, about five seconds, for the stub to announce itself. Running out of time
    // is not reported here; it shows up in the test's next wait.
    for (int i = 0; i < 200 && !fs::exists(agents / ".zuzaro" / "daemon.json"); ++i) std::this_thread::sleep_for(25ms);
  }
  // Can be called again after a stop, as the destructor does when a test has already stopped the
  // stub. waitpid collects the killed child so it does not stay a zombie, and the reset to -1
  // turns the next call into a no-op.
  void stop_stub() {
    if (stub <= 0) return;
    ::kill(stub, SIGKILL);
    ::waitpid(stub, nullptr, 0);
    stub = -1;
  }
  // The calls the stub has logged, oldest first, one JSON value per line; an empty op gives them
  // all. A line that does not parse, such as one still being written, is skipped and turns up on a
  // later read. Nothing here clears the log between daemon() calls, so a test with several phases
  // has to filter by node or dispatch.
  std::vector<json::Value> asked(const std::string& op = "") const {
    std::vector<json::Value> out;
    std::ifstream in(w / "log");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line); v && (op.empty() || kf::str(*v, "op") == op)) out.push_back(*v);
    return out;
  }
  // The "orch_exec" actions posted for a dispatch.
  std::vector<std::string> actions(const std::string& dispatch) const {
    std::vector<std::string> out;
    for (const auto& a : asked("orch_exec"))
      if (kf::str(kf::member(a, "args"), "dispatchId") == dispatch) out.push_back(kf::str(kf::member(a, "args"), "action"));
    return out;
  }
  json::Value status() const { return s.call("GET", "/api/orchestrations/executor").json(); }
  // The tests check the returned status again instead of taking the return as success, so a wait
  // that ran out fails with the status it ended on.
  json::Value until(const std::function<bool(const json::Value&)>& done, std::chrono::milliseconds limit = 4s) const {
    return s.poll("/api/orchestrations/executor", done, limit);
  }
  kf::Answer put(const std::string& body) const { return s.call("PUT", "/api/orchestrations/executor", body); }
};

// The keys come in the order they were written, so comparing against a list pins the order of the
// members as well as their names. Anything that is not an object gives an empty list.
std::vector<std::string> keys_exec(const json::Value& v) {
  std::vector<std::string> out;
  if (const auto* o = v.get_object())
    for (const auto& [k, _] : *o) out.push_back(k);
  return out;
}

// Goes from the route's shape, through refused and accepted changes, to the reasons nodes wait.
// Each phase builds on the governor settings and stub answers left by the one before, so the
// phases cannot be reordered freely. No phase lets a node start, which the last check confirms.
TEST(ExecutorOnKivd, TheRouteShowsAndChangesTheGovernorAndTheTickSaysWhyNodesWait) {
  Executor t;
  // 500 is the shortest beat the governor takes, as the refusal below says, and the time limits in
  // these tests are sized to it.
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  auto st = t.status();
  EXPECT_EQ(keys_exec(st), (std::vector<std::string>{"governor", "running", "jobs", "waiting", "load", "lastTick", "error"}));
  EXPECT_EQ(keys_exec(kf::member(st, "governor")),
            (std::vector<std::string>{"enabled", "maxPerOrchestration", "maxRunning", "perVendor", "minFreeMb",
                                      "maxAgentsPerSeat", "tickMs", "heartbeatMs", "askAfterMs", "stallAfterMs",
                                      "silentMs", "maxNudges", "closeAfterMs", "maxMemoryPressure", "seatRestartLimit",
                                      "seatMemoryMax", "seatMemoryHigh", "orchestratorMemoryMax",
                                      "orchestratorMemoryHigh"}));
  EXPECT_EQ(keys_exec(kf::member(kf::member(st, "governor"), "perVendor")),
            (std::vector<std::string>{"antigravity", "claude", "codex", "gemini", "opencode"}));
  EXPECT_EQ(kf::member(st, "running"), json::Value(true));
  EXPECT_EQ(json::write(kf::member(st, "jobs")), "[]");

  // Refusals change nothing.
  const fs::path file = t.s.home.config() / "rez-zevireru" / "orch-governor.json";
  // The change above has already written the file, so there is text to compare. The same text
  // after three refused requests shows that none of them was saved in part.
  const std::string before = rez::testing::read_file(file);
  // Setting names are matched by exact case: "TickMs" is refused although "tickMs" is a setting.
  auto bad = t.put(R"({"TickMs":100})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"'TickMs' is not a governor setting"})");
  // This body wraps the settings in "governor" while the others send them bare; both forms are
  // read. The two values out of range are reported together, in one sentence each, instead of
  // stopping at the first.
  bad = t.put(R"({"governor":{"tickMs":100,"maxNudges":11}})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"tickMs is 500 to 60000; maxNudges is 0 to 10"})");
  EXPECT_EQ(t.put("not json").body, R"({"error":"send {governor: {…}}"})");
  EXPECT_EQ(rez::testing::read_file(file), before);
  // A vendor map replaces the old one whole: five vendors were listed before, and afterwards only
  // claude is.
  auto ok = t.put(R"({"perVendor":{"claude":1}})");
  EXPECT_EQ(json::write(kf::member(kf::member(ok.json(), "governor"), "perVendor")), R"({"claude":1})");
  const auto text = rez::testing::read_file(file);
  // The file holds all 19 settings, though the requests so far changed three of them.
  EXPECT_EQ(keys_exec(*json::parse(text)).size(), 19u);
  EXPECT_NE(text.find("\n  \"tickMs\": 500,\n"), std::string::npos);

  // Nodes this executor does not run wait with their reasons.
  t.daemon("[]", R"([{"id":"s1","title":"S","kind":"sdk"},{"id":"r1","title":"R","kind":"agent","host":"box2"}])");
  t.start_stub();
  // The raw strings use the delimiter j because the first reason ends in a parenthesis followed by
  // a quote, which would close a plain raw string in the middle of the text.
  const std::string waiting =
      R"j([{"orch":"orc_0123456789ab","node":"s1","reason":"a sdk node is not run by this executor yet (50.66-T14)"},)j"
      R"j({"orch":"orc_0123456789ab","node":"r1","reason":"it runs on box2: placement on other KIVs and machines is 50.66-S8"}])j";
  st = t.until([&](const json::Value& v) {
    return json::write(kf::member(v, "waiting")) == waiting && kf::member(v, "error").is_null();
  }, 2s);
  EXPECT_EQ(json::write(kf::member(st, "waiting")), waiting);
  // The waiting list can stay the same from tick to tick, so a growing lastTick is the proof that
  // the loop is still running.
  const auto tick = kf::num(st, "lastTick");
  st = t.until([&](const json::Value& v) { return kf::num(v, "lastTick") > tick; });
  EXPECT_GT(kf::num(st, "lastTick"), tick);
  t.stop_stub();
  st = t.until([](const json::Value& v) { return !kf::member(v, "error").is_null(); });
  EXPECT_TRUE(kf::str(st, "error").starts_with("the agent daemon is not answering: ")) << json::write(st);
  // A tick that cannot reach the daemon sets the error but keeps the waiting list of the last good
  // tick, so the person still sees why nodes wait.
  EXPECT_EQ(json::write(kf::member(st, "waiting")), waiting);
  t.start_stub();
  st = t.until([](const json::Value& v) { return kf::member(v, "error").is_null(); });
  EXPECT_TRUE(kf::member(st, "error").is_null());

  // The governor's refusals.
  auto reason_of = [&](const std::string& expected) {
    auto v = t.until([&](const json::Value& v) {
      const auto& w = kf::member(v, "waiting");
      return w.is_array() && !w.as_array().empty() && kf::str(w.as_array()[0], "reason") == expected;
    });
    // When the expected reason did not come, this gives the reason that is there, or the whole
    // status if nothing waits, so the failed comparison shows what happened instead.
    const auto& w = kf::member(v, "waiting");
    return w.is_array() && !w.as_array().empty() ? kf::str(w.as_array()[0], "reason") : json::write(v);
  };
  const std::string agent = R"([{"id":"a1","title":"A","kind":"agent"}])";
  // Reaching the cap is enough to refuse: 5 spent of 5 leaves the node waiting, and it need not go
  // over.
  t.daemon("[]", agent, R"(,"spentUsd":5,"spendCapUsd":5)");
  EXPECT_EQ(reason_of("its orchestration spent $5.00 of its $5.00 cap"), "its orchestration spent $5.00 of its $5.00 cap");
  // The limit is inclusive too: with 3 running and 3 allowed, a fourth is refused. The test has
  // not set this limit, so the 3 is the governor's own default.
  t.daemon("[]", agent, R"(,"running":3)");
  EXPECT_EQ(reason_of("its orchestration runs 3 nodes, the most it may at once (3)"),
            "its orchestration runs 3 nodes, the most it may at once (3)");
  ASSERT_EQ(t.put(R"({"enabled":false})").status, 200u);
  t.daemon("[]", agent, R"(,"edges":[{"edge":"e1"}])");
  const std::string off = "the executor is off (PUT /api/orchestrations/executor {enabled:true})";
  st = t.until([&](const json::Value& v) { return json::write(kf::member(v, "waiting")).find("edges wait") != std::string::npos; });
  // The second entry has no node member because it speaks for the orchestration's edges as a
  // whole. It appears here because this answer, unlike the earlier ones, lists an edge.
  EXPECT_EQ(json::write(kf::member(st, "waiting")),
            R"([{"orch":"orc_0123456789ab","node":"a1","reason":")" + off +
                R"("},{"orch":"orc_0123456789ab","reason":")" + off + R"(: its subflows and edges wait"}])");
  EXPECT_TRUE(t.asked("orch_claim").empty());
}

// Follows one dispatch from claim to cleanup, then two claims that go wrong. The same kivd and
// stub log serve all three, so the later parts pick their own calls out by node n2 or n3 and by
// dispatch id.
TEST(ExecutorOnKivd, AClaimedNodeRunsInAWorkerSeatUnderItsOwnGrantAndIsClosedWhenItEnds) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  t.daemon("[]", R"([{"id":"n1","title":"N","kind":"agent","profile":"claude"}])", "",
           R"("orch_claim":{"ok":true,"result":{"task":"Write hello"}})");
  t.start_stub();
  auto st = t.until(one_job_running, 6s);
  // The stub still lists n1 as ready after the claim, so a second claim for the held node would be
  // counted here.
  const auto claims = t.asked("orch_claim");
  ASSERT_EQ(claims.size(), 1u);
  const auto& args = kf::member(claims[0], "args");
  EXPECT_EQ(kf::str(args, "executorId"), "kivd-local");
  const std::string dispatch = kf::str(args, "dispatchId");
  EXPECT_TRUE(rez::testing::matches(dispatch, "^dsp_[0-9a-f]{12}$")) << dispatch;
  EXPECT_EQ(kf::str(kf::member(args, "info"), "host"), "local");
  ASSERT_EQ(kf::member(st, "jobs").as_array().size(), 1u);
  const auto& job = kf::member(st, "jobs").as_array()[0];
  // The job's agent name begins with "orw" and the seat's name with "orc". The grant is looked up
  // below under the first, while the agents route and the fake agent's records use the second.
  EXPECT_EQ(kf::str(job, "agent"), "orw-012345-n1");
  EXPECT_EQ(kf::str(job, "vendor"), "claude");
  EXPECT_EQ(kf::member(job, "promptSent"), json::Value(true));
  EXPECT_EQ(t.s.call("GET", "/api/agents/orc-012345-n1").status, 200u);

  const auto started = fa::wait_start(t.home(), "orc-012345-n1");
  const auto& env = kf::member(started, "env");
  EXPECT_EQ(kf::str(env, "REZ_ORCH_ID"), "orc_0123456789ab");
  EXPECT_EQ(kf::str(env, "REZ_ORCH_NODE"), "n1");
  EXPECT_EQ(kf::str(env, "REZ_DISPATCH_ID"), dispatch);
  const std::string token = kf::str(env, "REZ_API_TOKEN");
  // The seat's token must be neither the machine's nor the terminal's credential. An empty token
  // would pass both of those checks, so emptiness is tested on its own.
  EXPECT_NE(token, kf::kToken);
  EXPECT_NE(token, t.s.terminal_credential());
  EXPECT_FALSE(token.empty());
  // The worker's own grant does not reach the owner's executor routes.
  for (const char* method : {"GET", "PUT"}) {
    // The request carries the worker's token in its header. The PUT would switch the executor off
    // if it were let through, which would also stop the rest of this test.
    auto a = kf::request(t.s.port, method, "/api/orchestrations/executor", "127.0.0.1", {{"x-rez-token", token}},
                         R"({"enabled":false})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403u) << method << " " << a->body;
  }
  std::string typed;
  for (int i = 0; i < 100; ++i) {
    typed = fa::hex(fa::bytes(t.home(), "orc-012345-n1"));
    if (typed.find(fa::hex_of("Write hello")) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(typed.find(fa::hex_of("Write hello")), std::string::npos);
  EXPECT_NE(typed.find(fa::hex_of("rez orch done orc_0123456789ab n1 --dispatch=dsp_")), std::string::npos);

  // The daemon ends the dispatch: the row ends "done", then goes with its seat and grant.
  t.daemon(R"([{"dispatch":")" + dispatch + R"(","live":true,"ended":""}])", "[]");
  // 1200 ms covers at least two beats of 500 ms, so the executor sees the dispatch live before it
  // sees it ended. The ready list is empty in both answers, which keeps n1 from being claimed
  // again once its row is gone.
  std::this_thread::sleep_for(1200ms);
  t.daemon(R"([{"dispatch":")" + dispatch + R"(","live":false,"ended":"done"}])", "[]");
  st = t.until([](const json::Value& v) { return json::write(kf::member(v, "jobs")) == "[]"; }, 6s);
  EXPECT_EQ(json::write(kf::member(st, "jobs")), "[]");
  EXPECT_NE(t.s.call("GET", "/api/agents/orc-012345-n1").status, 200u);
  const auto grants = json::parse(rez::testing::read_file(t.s.home.config() / "rez-platform" / "agent-grants.json"));
  ASSERT_TRUE(grants);
  // The grant is kept in the file and marked with revokedAt when the seat closes, so the count of
  // one shows both that it was minted and that no second one was made for this run.
  int minted = 0;
  const json::Value* list = grants->is_array() ? &*grants : grants->find("grants");
  ASSERT_TRUE(list && list->is_array()) << json::write(*grants);
  for (const auto& g : list->as_array())
    if (kf::str(g, "agent") == "orw-012345-n1") {
      ++minted;
      EXPECT_FALSE(kf::member(g, "revokedAt").is_null()) << json::write(g);
    }
  EXPECT_EQ(minted, 1);
  // The daemon ended this dispatch itself, so the executor owes it no final action. A "complete"
  // or "release" here would report an end the daemon already knows.
  for (const auto& a : t.actions(dispatch)) EXPECT_TRUE(a != "complete" && a != "release") << a;

  // A claim another executor took leaves no row and no release.
  t.daemon("[]", R"([{"id":"n2","title":"N2","kind":"agent"}])", "",
           R"("orch_claim":{"$status":409,"$body":{"ok":false,"error":{"message":"taken"}}})");
  const auto n = t.asked("orch_claim").size();
  for (int i = 0; i < 100 && t.asked("orch_claim").size() == n; ++i) std::this_thread::sleep_for(50ms);
  const auto refused = t.asked("orch_claim").back();
  const std::string d2 = kf::str(kf::member(refused, "args"), "dispatchId");
  // 700 ms is longer than one beat, so a row kept for the refused claim would have had time to
  // appear in the status and an action for it time to be posted.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(json::write(kf::member(t.status(), "jobs")).find(d2), std::string::npos);
  EXPECT_TRUE(t.actions(d2).empty());

  // A profile the executor does not start: claimed, then failed with the reason.
  t.daemon("[]", R"([{"id":"n3","title":"N3","kind":"agent","profile":"gemini"}])", "",
           R"("orch_claim":{"ok":true,"result":{}})");
  // Claims for n1 and n2 are still in the log, so only those that name n3 count.
  std::string d3;
  for (int i = 0; i < 100 && d3.empty(); ++i) {
    for (const auto& c : t.asked("orch_claim"))
      if (kf::str(kf::member(c, "args"), "node") == "n3") d3 = kf::str(kf::member(c, "args"), "dispatchId");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(d3.empty());
  for (int i = 0; i < 60 && t.actions(d3).empty(); ++i) std::this_thread::sleep_for(50ms);
  // The whole list is compared, so the single "fail" also rules out a release or a completion for
  // the same dispatch.
  EXPECT_EQ(t.actions(d3), std::vector<std::string>{"fail"});
  for (const auto& a : t.asked("orch_exec"))
    if (kf::str(kf::member(a, "args"), "dispatchId") == d3)
      EXPECT_NE(kf::str(kf::member(a, "args"), "reason").find("(50.50-D03: it is a terminal the person drives)"),
                std::string::npos);
}

TEST(ExecutorOnKivd, ANodeWithAKnownRoleStartsItsSeatComposedWithThatRole) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  t.daemon("[]", R"([{"id":"n1","title":"N","kind":"agent","profile":"claude","role":"reviewer"}])", "",
           R"("orch_claim":{"ok":true,"result":{"task":"Review hello"}})");
  t.start_stub();
  auto st = t.until(one_job_running, 6s);
  ASSERT_EQ(kf::member(st, "jobs").as_array().size(), 1u) << json::write(st);
  EXPECT_EQ(kf::str(kf::member(st, "jobs").as_array()[0], "state"), "running") << json::write(st);
  EXPECT_EQ(t.s.call("GET", "/api/agents/orc-012345-n1").status, 200u);
  // The reviewer's charter is in the instructions the seat was started with.
  const std::string brief = rez::testing::read_file(t.s.home.root() / "p1/.rez/agents/orc-012345-n1.md");
  EXPECT_NE(brief.find("\n# Role: Reviewer\n\n"), std::string::npos) << brief;
  // The placeholder tells a seat missing from the roster apart from one listed with an empty role.
  std::string role = "<none>";
  const auto roster = t.s.call("GET", "/api/agents").json();
  for (const auto& s : kf::member(roster, "supervised").as_array())
    if (kf::str(s, "name") == "orc-012345-n1") role = kf::str(s, "role");
  EXPECT_EQ(role, "reviewer") << json::write(roster);
}

// A node's parallel setting is the fence its Claude seat starts behind:
// in the quality budget mode a team node's seat gets one --settings carrying
// the team switches, and the same variables in its environment.
TEST(ExecutorOnKivd, ANodesParallelSettingFencesItsClaudeSeat) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  // The budget mode belongs to the orchestration and so goes in `more`, while parallelism and team
  // size are members of the node.
  t.daemon("[]",
           R"([{"id":"n1","title":"N","kind":"agent","profile":"claude","parallelism":"team","team":{"size":2}}])",
           R"(,"budgetMode":"quality")",
           R"("orch_claim":{"ok":true,"result":{"task":"Write hello"}})");
  t.start_stub();
  const auto started = fa::wait_start(t.home(), "orc-012345-n1");
  ASSERT_TRUE(started.is_object()) << json::write(t.status());
  const auto fence = fa::settings_of(started);
  ASSERT_TRUE(fence.is_object()) << json::write(kf::member(started, "argv"));
  const auto& fence_env = kf::member(fence, "env");
  EXPECT_EQ(kf::str(fence_env, "CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS"), "1") << json::write(fence);
  EXPECT_EQ(kf::str(fence_env, "CLAUDE_CODE_DISABLE_WORKFLOWS"), "1") << json::write(fence);
  const auto& child_env = kf::member(started, "env");
  EXPECT_EQ(kf::str(child_env, "CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS"), "1");
  EXPECT_FALSE(kf::str(child_env, "CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS").empty());
}

TEST(ExecutorOnKivd, ANodeNamingAWorkspaceTierIsClaimedWithItsModelAndEffort) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  // The tier is saved before the stub starts, so the first claim can already resolve "deep". The
  // node itself names no model or effort; both values can only come from this setting.
  const auto set = t.s.call("PUT", "/api/ai/tiers/deep", R"({"model":"opus-5.5","effort":"high"})");
  ASSERT_EQ(set.status, 200u) << set.body;
  t.daemon("[]", R"([{"id":"n1","title":"N","kind":"agent","profile":"claude","tier":"deep"}])", "",
           R"("orch_claim":{"ok":true,"result":{"task":"Write hello"}})");
  t.start_stub();
  std::vector<json::Value> claims;
  for (int i = 0; i < 120 && claims.empty(); ++i) {
    claims = t.asked("orch_claim");
    if (claims.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(claims.empty());
  const auto& info = kf::member(kf::member(claims[0], "args"), "info");
  EXPECT_EQ(kf::str(info, "model"), "opus-5.5") << json::write(info);
  EXPECT_EQ(kf::str(info, "effort"), "high") << json::write(info);
  // The seat itself starts with them.
  const auto started = fa::wait_start(t.home(), "orc-012345-n1");
  ASSERT_TRUE(started.is_object()) << json::write(t.status());
  const std::string argv = json::write(kf::member(started, "argv"));
  // The search runs over the argument list written as JSON, so it matches only when the flag and
  // its value are two separate arguments, one right after the other.
  EXPECT_NE(argv.find(R"("--model","opus-5.5")"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--effort","high")"), std::string::npos) << argv;
  EXPECT_EQ(kf::str(kf::member(started, "env"), "REZ_ORCH_NODE"), "n1");
}

// The tasks a node's claim names: the first is the seat's task and shows
// "doing" once the seat runs; the daemon's end of the dispatch settles every
// one of them ("done" here), and a reference naming no task is left alone.
TEST(ExecutorOnKivd, ANodesTasksShowItsRunFromTheStartToTheEnd) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  std::vector<std::string> ids;
  for (const char* title : {R"({"title":"First"})", R"({"title":"Second"})", R"({"title":"Third"})"}) {
    const auto made = t.s.call("POST", "/api/projects/p1/c/tasks", title);
    ASSERT_EQ(made.status, 200u) << made.body;
    ids.push_back(kf::str(kf::member(made.json(), "record"), "id"));
  }
  auto status_of = [&](std::size_t i) {
    const auto got = t.s.call("GET", "/api/projects/p1/c/tasks/" + ids[i]);
    return kf::str(kf::member(kf::member(got.json(), "record"), "fields"), "status");
  };
  ASSERT_EQ(status_of(0), "todo");
  const std::string refs = R"(["nope","rez://task/)" + ids[1] + R"(",")" + ids[2] + R"("])";
  t.daemon("[]", R"([{"id":"n1","title":"N","kind":"agent","profile":"claude"}])", "",
           R"("orch_claim":{"ok":true,"result":{"task":"Write hello","node":{"taskRefs":)" + refs + "}}}");
  t.start_stub();
  json::Value st = t.until(one_job_running, 8s);
  ASSERT_EQ(kf::member(st, "jobs").as_array().size(), 1u) << json::write(st);
  const auto& job = kf::member(st, "jobs").as_array()[0];
  const std::string dispatch = kf::str(job, "dispatch");
  // The claim's references are kept on the job row.
  const auto rows = json::parse(rez::testing::read_file(t.s.home.config() / "rez-zevireru" / "orch-jobs.json"));
  ASSERT_TRUE(rows && rows->is_array() && rows->as_array().size() == 1u);
  // The row keeps the list exactly as the claim gave it, including "nope", so references are
  // sorted out when used and not when stored.
  EXPECT_EQ(json::write(kf::member(rows->as_array()[0], "taskRefs")), refs);
  std::string second;
  // The task is written separately from the job's state, so a running row does not mean "doing"
  // shows yet. "nope" comes first in the list, so the seat's task is the first reference that
  // names a real one.
  for (int i = 0; i < 100 && (second = status_of(1)) != "doing"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second, "doing");
  EXPECT_EQ(status_of(2), "todo");
  EXPECT_EQ(status_of(0), "todo");

  t.daemon(R"([{"dispatch":")" + dispatch + R"(","live":false,"ended":"done"}])", "[]");
  for (int i = 0; i < 120 && status_of(2) != "done"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status_of(1), "done");
  EXPECT_EQ(status_of(2), "done");
  EXPECT_EQ(status_of(0), "todo");
}

// A node whose agent ends as it starts puts nothing under way: the claim
// is released as a failed start and the task its references name is still
// to do.
TEST(ExecutorOnKivd, ANodeWhoseAgentEndsAsItStartsLeavesItsTaskToDo) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  const auto made = t.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"First"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "record"), "id");
  // Set before the stub offers the node, because the fake agent must find the option when it
  // starts; it then exits with code 3.
  fa::set_options(t.home(), json::Value(json::Object{{"exit", json::Value(3)}}));
  t.daemon("[]", R"([{"id":"n1","title":"N","kind":"agent","profile":"claude"}])", "",
           R"("orch_claim":{"ok":true,"result":{"task":"Write hello","node":{"taskRefs":[")" + id + R"("]}}})");
  t.start_stub();
  std::vector<std::string> fails;
  for (int i = 0; i < 300 && fails.empty(); ++i) {
    for (const auto& a : t.asked("orch_exec"))
      if (kf::str(kf::member(a, "args"), "action") == "release" &&
          kf::member(kf::member(a, "args"), "failedStart") == json::Value(true))
        fails.push_back(kf::str(kf::member(a, "args"), "reason"));
    if (fails.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(fails.empty()) << "the failed start was not reported";
  EXPECT_NE(fails[0].find("ended as it started"), std::string::npos) << fails[0];
  const auto got = t.s.call("GET", "/api/projects/p1/c/tasks/" + id);
  EXPECT_EQ(kf::str(kf::member(kf::member(got.json(), "record"), "fields"), "status"), "todo") << got.body;
  const auto log = t.s.call("GET", "/api/projects/p1/changelog").body;
  EXPECT_EQ(log.find(R"("id":")" + id + R"(","fields":["status"])"), std::string::npos) << log;
}

// A worker whose terminal goes without a report is failed with the first
// line of the newest run the project's work history keeps for its seat.
TEST(ExecutorOnKivd, ASeatThatEndsWithoutAReportIsFailedWithItsLastNote) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  t.daemon("[]", R"([{"id":"n1","title":"N","kind":"agent","profile":"claude"}])", "",
           R"("orch_claim":{"ok":true,"result":{"task":"Write hello"}})");
  t.start_stub();
  json::Value st = t.until(one_job_running, 8s);
  ASSERT_EQ(kf::member(st, "jobs").as_array().size(), 1u) << json::write(st);
  const std::string dispatch = kf::str(kf::member(st, "jobs").as_array()[0], "dispatch");
  // The daemon goes on calling the dispatch live, so the executor has to notice by itself that the
  // seat is gone.
  t.daemon(R"([{"dispatch":")" + dispatch + R"(","live":true,"ended":""}])", "[]");
  namespace wr = rez::work_record;
  // Each record rules out one wrong choice: w-old is the right seat but an older run, and w-other
  // is the newest of all but belongs to another seat. The 2099 date keeps w-new ahead of any
  // record dated by the real clock. Its body starts with an empty line, so the note must be the
  // first line with text, "Wrote hello.txt", without "and more".
  for (const auto& [id, seat, ended, body] :
       std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"w-old", "orc-012345-n1", "2026-01-01T00:00:00Z", "An older run"},
           {"w-other", "orc-012345-n9", "2099-01-02T00:00:00Z", "Another seat's run"},
           {"w-new", "orc-012345-n1", "2099-01-01T00:00:00Z", "\nWrote hello.txt\nand more"}}) {
    wr::WorkRecord r;
    r.id = id;
    r.agent = "claude";
    r.cli = "claude";
    r.seat = seat;
    r.project = "p1";
    r.started = "2026-01-01T00:00:00Z";
    r.ended = ended;
    r.body = body;
    auto wrote = wr::write(t.s.home.root() / "p1", r);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
  }
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/orc-012345-n1").status, 200u);
  std::vector<json::Value> completes;
  for (int i = 0; i < 120 && completes.empty(); ++i) {
    for (const auto& a : t.asked("orch_exec"))
      if (kf::str(kf::member(a, "args"), "dispatchId") == dispatch &&
          kf::str(kf::member(a, "args"), "action") == "complete")
        completes.push_back(kf::member(a, "args"));
    if (completes.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(completes.size(), 1u);
  // A lost seat completes as "failed", while a check that ran and exited with an error completes
  // as "failure" in the next test.
  EXPECT_EQ(kf::str(completes[0], "outcome"), "failed");
  EXPECT_EQ(kf::str(completes[0], "summary"), "the agent's terminal ended without a report: Wrote hello.txt")
      << json::write(completes[0]);
}

// A check node runs the project check its prompt names, in the project's
// checkout, as a recorded check run the changelog marks as the
// orchestration's, and completes with the check's outcome.
TEST(ExecutorOnKivd, ACheckNodeRunsItsProjectCheckAsARecordedRun) {
  Executor t;
  ASSERT_EQ(t.put(R"({"tickMs":500,"closeAfterMs":0})").status, 200u);
  rez::testing::write_file(t.s.home.root() / "p1/repo/.rez/run.json",
                           R"({"scripts":[{"id":"t","argv":["sh","-c","echo hi; exit 3"]}]})");
  // The check "t" points to the script "t" of run.json, so the script file has to be in the
  // checkout for the check to have something to run.
  const auto put = t.s.call("PUT", "/api/projects/p1/process",
                            R"({"process":{"profile":"p","stages":[{"id":"s1","label":"One"}],"checks":{)"
                            R"("t":{"script":"t"}}}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // The ready list does not carry the prompt; it comes from orch_get. The prompt's first word,
  // "t", is the check's id and the rest is plain text.
  t.daemon("[]", R"([{"id":"c1","title":"C","kind":"check"}])", "",
           R"("orch_claim":{"ok":true,"result":{}},)"
           R"("orch_get":{"ok":true,"result":{"workflow":{"nodes":[{"id":"c1","prompt":"t runs the unit tests"}]}}})");
  t.start_stub();
  std::string dispatch;
  std::vector<json::Value> completes;
  for (int i = 0; i < 160 && completes.empty(); ++i) {
    for (const auto& a : t.asked("orch_exec"))
      if (kf::str(kf::member(a, "args"), "action") == "complete") completes.push_back(kf::member(a, "args"));
    if (completes.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(completes.size(), 1u) << json::write(json::Value(json::Array(t.asked())));
  EXPECT_EQ(kf::str(completes[0], "outcome"), "failure");
  // The summary joins the exit code, the id of the recorded run and, on a new line, what the
  // script printed.
  EXPECT_EQ(kf::str(completes[0], "summary"), "check t exited 3 (run chk_001)\nhi");
  const auto runs = t.s.call("GET", "/api/projects/p1/check-runs").json();
  ASSERT_EQ(kf::member(runs, "runs").as_array().size(), 1u);
  EXPECT_EQ(kf::member(kf::member(runs, "runs").as_array()[0], "exitCode"), json::Value(std::int64_t{3}));
  const auto log = t.s.call("GET", "/api/projects/p1/changelog");
  EXPECT_NE(log.body.find(R"("checkId":"t","runId":"chk_001","script":"custom:.:t","orchestration":true)"), std::string::npos)
      << log.body;
}

}  // namespace
