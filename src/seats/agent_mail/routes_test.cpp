// The agent-mail routes through the real control plane in this process, over
// a temporary projects root; holders of the lead lease that are still there
// are real terminals named as seats are ("seat-<name>").
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "seats/agent_mail/routes.hpp"
#include "seats/mail_store/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "seats/seats/seats.hpp"
#include "terminals/pty/pty.hpp"

namespace cp = rez::control_plane;
namespace json = rez::json;
namespace mail = rez::agent_mail;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string A_agent_mail_routes = "/api/projects/p1/agent-mail";

// Each test builds its own plane over its own root, so message numbers begin again at m_001 and no
// lease carries over. Both projects are bare project.json files; p2 is there so that mail can be
// posted outside p1, and zz is left out so that it can stand for a missing project.
struct Plane_agent_mail_routes {
  cp::InProcess plane;
  Plane_agent_mail_routes() {
    rez::testing::write_file(plane.root() / "p1/project.json", "{\"id\":\"p1\"}\n");
    rez::testing::write_file(plane.root() / "p2/project.json", "{\"id\":\"p2\"}\n");
  }
  // An empty `who` sends no x-rez-agent header at all, which is how these tests speak as the
  // person at the keyboard; the inbox and reply routes then act as `lead`.
  cp::InProcess::Answer as(const std::string& who, const std::string& method, const std::string& target,
                           const std::string& body = {}) const {
    Headers h;
    if (!who.empty()) h.emplace_back("x-rez-agent", who);
    return plane.call_with(method, target, body, h);
  }
  fs::path file(const std::string& name) const { return plane.root() / "p1/.rez" / name; }
};

// Falls back to the raw body when the answer is not an object with a string `error`, so a mismatch
// prints what the route really sent instead of an empty string.
std::string error_of_agent_mail_routes(const cp::InProcess::Answer& a) {
  const auto j = a.json();
  const auto* e = j.is_object() ? j.find("error") : nullptr;
  return e && e->is_string() ? e->as_string() : a.body;
}

// Copies the ids in list order, so callers can pass a list inside a temporary JSON value and
// compare order as well as content. A message without an id would be a null dereference here.
std::vector<std::string> ids_of_agent_mail_routes(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& m : list.as_array()) out.push_back(m.find("id")->as_string());
  return out;
}

// Both ends are included: range(2, 51) is 50 ids, and range(4, 4) is one.
std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(mail::message_id(i));
  return out;
}

// A seat of the registry in a real terminal; its program stands for an
// agent program, which cannot run here.
struct LiveSeat {
  // The terminal's id, "seat-" and the name; empty once the seat is closed, which is what makes a
  // second close() do nothing.
  std::string id;
  explicit LiveSeat(const std::string& name) : id("seat-" + name) {
    // The registry entry and the terminal share one id, which ties the seat's name to a running
    // program. The program sleeps for 60 seconds, so a test that needs the seat alive has to be
    // done with it by then.
    rez::seats::register_seat({.name = name, .terminal_id = id, .agent = "claude", .cwd = "/tmp"});
    rez::pty::SpawnSpec spec;
    spec.program = "sleep";
    spec.args = {"60"};
    auto t = rez::pty::spawn_terminal(id, spec, false);
    EXPECT_TRUE(t) << (t ? "" : t.error());
  }
  ~LiveSeat() { close(); }
  // Can be called early to end the seat in the middle of a test; the destructor then finds an
  // empty id and skips the work.
  void close() {
    if (!id.empty()) {
      rez::pty::close_terminal(id);
      // Cuts off the five characters of "seat-" to get back the registered name: "seat-boss" gives
      // "boss".
      rez::seats::forget(id.substr(5));
    }
    id.clear();
  }
};

}  // namespace

TEST(AgentMailRoutes, AskNamesItsSenderAndItsProject) {
  Plane_agent_mail_routes p;
  // The padded question and the blank option are deliberate: options are trimmed and empty ones
  // dropped, so three go in and two come out.
  auto a = p.as("w1", "POST", A_agent_mail_routes + "/ask", R"({"question":"  which db?  ","options":[""," yes ","no"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto m = *a.json().find("message");
  std::vector<std::string> keys;
  for (const auto& [k, _] : m.as_object()) keys.push_back(k);
  // Compares the keys as a sequence, so adding, dropping or reordering a field of a question's
  // JSON fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "from", "to", "body", "at", "status", "options"}));
  EXPECT_EQ(json::write(*m.find("options")), R"(["yes","no"])");
  EXPECT_EQ(m.find("to")->as_string(), "lead");

  const std::string who_is_this =
      "who is this? Run it from an agent REZ started (its name rides every call), or pass `worker`";
  // Each row is one refusal. "Builder" gets the same 400 as no name at all, so a header that is
  // not a valid agent name counts as no identity. The 70-character project id gets 400 and not
  // 404: its length is refused before the project is looked up.
  struct Case {
    std::string who, target, body;
    std::uint16_t status;
    std::string error;
  } cases[] = {
      {"", A_agent_mail_routes + "/ask", R"({"question":"q"})", 400, who_is_this},
      {"Builder", A_agent_mail_routes + "/ask", R"({"question":"q"})", 400, who_is_this},
      {"w1", A_agent_mail_routes + "/ask", R"({"question":" "})", 400, "a question needs some text"},
      {"w1", "/api/projects/zz/agent-mail/ask", R"({"question":"q"})", 404, "no such project: zz"},
      {"w1", "/api/projects/" + std::string(70, 'a') + "/agent-mail/ask", R"({"question":"q"})", 400,
       "project id must be 1-64 characters, got 70"},
      {"", A_agent_mail_routes + "/me", "", 400, who_is_this},
      {"Builder", A_agent_mail_routes + "/me", "", 400, who_is_this},
      {"w6", A_agent_mail_routes + "/me", "", 404,
       "this agent was not started as a worker of this project, so it has no address — rez_agents lists who is "
       "running"},
  };
  for (const auto& c : cases) {
    // The method follows from the body: the /me rows have none and go out as GET, the /ask rows as
    // POST.
    auto r = p.as(c.who, c.body.empty() ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(error_of_agent_mail_routes(r), c.error) << c.target;
  }
  // A body name speaks when no header does.
  auto named = p.as("", "POST", A_agent_mail_routes + "/ask", R"({"question":"q","worker":" w3 "})");
  ASSERT_EQ(named.status, 200) << named.body;
  // The name from the body is trimmed as well: " w3 " is recorded as w3.
  EXPECT_EQ(named.json().find("message")->find("from")->as_string(), "w3");
  // The refused 70-character id must not have left a project folder behind.
  EXPECT_FALSE(fs::exists(p.plane.root() / std::string(70, 'a')));
}

// Waits (a few seconds at most) until n held requests are parked.
bool parked(std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Waits for exactly n, not at least n. The count takes no plane or project, so a request still
  // parked from elsewhere in this process would keep parked(1) from becoming true, and the call
  // would give up with false after 10 seconds.
  while (rez::agent_mail::parked_waits() != n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AgentMailRoutes, AWaitEndsWhenItsQuestionIsAnswered) {
  Plane_agent_mail_routes p;
  ASSERT_EQ(p.as("w1", "POST", A_agent_mail_routes + "/ask", R"({"question":"which db?"})").status, 200);
  // The wait blocks its caller, so it needs a thread of its own while this one sends the reply.
  // `waiting` is declared after `p` and its destructor joins the call, so a failed ASSERT that
  // returns early still leaves the plane alive until the request has ended.
  auto waiting = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = p.as("w1", "GET", A_agent_mail_routes + "/m_001/wait?s=30");
    return std::make_pair(a, std::chrono::steady_clock::now() - t0);
  });
  // Without this the reply could arrive first, and the wait would find the answer already there
  // and not be held at all.
  ASSERT_TRUE(parked(1));
  const auto answered_at = std::chrono::steady_clock::now();
  auto reply = p.as("", "POST", A_agent_mail_routes + "/reply", R"({"id":"m_001","body":"postgres"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto m = *reply.json().find("message");
  EXPECT_EQ(m.find("answer")->as_string(), "postgres");
  EXPECT_EQ(m.find("answeredBy")->as_string(), "lead");
  EXPECT_EQ(m.find("status")->as_string(), "delivered");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto [w, took] = waiting.get();
  // The wait asked for 30 seconds, so ending within one second of the reply shows that the answer
  // woke it and not its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - answered_at, 1s);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.json().find("message")->find("answer")->as_string(), "postgres");
  EXPECT_FALSE(w.json().find("timedOut")->as_bool());
  EXPECT_FALSE(fs::exists(p.file("lead.json")));  // no identity: the lease is not touched

  // This second question has to stay open: each row below is refused, and the waits after them
  // rely on m_002 still having no answer.
  ASSERT_EQ(p.as("w1", "POST", A_agent_mail_routes + "/ask", R"({"question":"again?"})").status, 200);  // m_002
  struct Case {
    std::string who, body;
    std::uint16_t status;
    std::string error;
  } cases[] = {
      {"", R"({"id":"m_001","body":"x"})", 409, "question m_001 was already answered by lead"},
      {"w1", R"({"id":"m_002","body":"x"})", 409, "w1 asked question m_002; someone else has to answer it"},
      {"", R"({"id":"m_404","body":"x"})", 404, "no message 'm_404' in this project's agent mail"},
      {"", R"({"id":"m_002","body":" "})", 400, "an answer needs some text"},
  };
  for (const auto& c : cases) {
    auto r = p.as(c.who, "POST", A_agent_mail_routes + "/reply", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(error_of_agent_mail_routes(r), c.error);
  }
  // With s=0 the wait looks once and comes back. An unanswered question is not an error: the
  // status is 200 and timedOut is true.
  const auto t0 = std::chrono::steady_clock::now();
  auto now = p.as("w1", "GET", A_agent_mail_routes + "/m_002/wait?s=0");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_EQ(now.status, 200);
  EXPECT_TRUE(now.json().find("timedOut")->as_bool());
  // A query that cannot be read fails before the route's own code, with a plain text body and no
  // {"error": ...} object, so the body itself is compared. An empty value is refused too; it does
  // not count as a missing one.
  auto bad = p.as("w1", "GET", A_agent_mail_routes + "/m_002/wait?s=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid digit found in string");
  auto empty = p.as("w1", "GET", A_agent_mail_routes + "/m_002/wait?s=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Failed to deserialize query string: cannot parse integer from empty string");
}

TEST(AgentMailRoutes, TheInboxHandsOverEachMessageOnce) {
  Plane_agent_mail_routes p;
  // w2 has no worker record here, so its questions go to `lead`. The 72 questions stay below the
  // 100 that one sender may have waiting and are more than one inbox read hands over.
  for (int i = 0; i < 72; ++i) ASSERT_EQ(p.as("w2", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})").status, 200);
  // Answers m_001 through the store, so it no longer waits for the lead. That leaves 71 messages:
  // the first read takes 50 of them, m_002 to m_051, and the second the other 21, m_052 to m_072.
  ASSERT_TRUE(mail::answer(p.plane.root(), "p1", "m_001", "lead", "a", false));
  auto read = [&](const std::string& who, const std::string& body) {
    auto a = p.as(who, "POST", A_agent_mail_routes + "/inbox", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  };
  auto first = read("", "{}");
  EXPECT_EQ(first.find("for")->as_string(), "lead");
  EXPECT_EQ(ids_of_agent_mail_routes(*first.find("messages")), range(2, 51));
  EXPECT_FALSE(first.find("timedOut")->as_bool());
  EXPECT_EQ(ids_of_agent_mail_routes(*read("", "").find("messages")), range(52, 72));  // no body: every default
  // Everything has been handed over by now, so a read with s=0 comes back empty and says timedOut,
  // still with status 200.
  auto none = read("", R"({"s":0})");
  EXPECT_TRUE(none.find("messages")->as_array().empty());
  EXPECT_TRUE(none.find("timedOut")->as_bool());
  // Redelivery brings back messages already handed over, the newest 50 of them in ascending order:
  // 72 - 50 + 1 = 23, so m_023 to m_072.
  EXPECT_EQ(ids_of_agent_mail_routes(*read("", R"({"redeliver":true,"s":0})").find("messages")), range(23, 72));
  ASSERT_EQ(p.as("w2", "POST", A_agent_mail_routes + "/ask", R"({"question":"new"})").status, 200);  // m_073
  // A peek hands nothing over: the message is still pending afterwards, and the second peek below
  // sees it again.
  auto peek = read("", R"({"peek":true})");
  EXPECT_EQ(ids_of_agent_mail_routes(*peek.find("messages")), std::vector<std::string>{"m_073"});
  EXPECT_EQ(peek.find("messages")->as_array()[0].find("status")->as_string(), "pending");
  EXPECT_EQ(ids_of_agent_mail_routes(*read("", R"({"peek":true})").find("messages")), std::vector<std::string>{"m_073"});
  // Although m_001 was answered, w2's own inbox is empty: the answer is kept on the question and
  // is not sent as a message of its own.
  auto w2 = read("w2", R"({"s":0})");
  EXPECT_EQ(w2.find("for")->as_string(), "w2");
  EXPECT_TRUE(w2.find("messages")->as_array().empty());

  // A held read ends when mail arrives for it, not before.
  auto waiting = std::async(std::launch::async, [&] { return p.as("w2", "POST", A_agent_mail_routes + "/inbox", R"({"s":20})"); });
  ASSERT_TRUE(parked(1));
  // The recipient has the same name but the project differs, so this post must not end the read
  // held on p1.
  ASSERT_TRUE(mail::post(p.plane.root(), "p2", "system", "w2", "seat_event", "elsewhere"));  // another project
  // The read can hold for 20 seconds, so still being unfinished after 300 ms shows that the other
  // project's mail did not complete it.
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(mail::post(p.plane.root(), "p1", "system", "w2", "seat_event", "your worker died"));
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto got = waiting.get().json();
  ASSERT_EQ(got.find("messages")->as_array().size(), 1u);
  EXPECT_EQ(got.find("messages")->as_array()[0].find("kind")->as_string(), "seat_event");
  // The body sets no `s`, yet the missing project is answered with 404.
  auto missing = p.as("", "POST", "/api/projects/zz/agent-mail/inbox", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of_agent_mail_routes(missing), "no such project: zz");
}

TEST(AgentMailRoutes, LeadMailGoesThroughTheLeadLease) {
  Plane_agent_mail_routes p;
  ASSERT_EQ(p.as("w2", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})").status, 200);  // m_001, to lead
  // w1 takes the free lease with its reply, which the store then refuses.
  ASSERT_EQ(p.as("w1", "POST", A_agent_mail_routes + "/ask", R"({"question":"own"})").status, 200);  // m_002
  // The lease is taken before the store looks at the message, so w1 keeps it even though answering
  // its own question gives 409. The boss's read below depends on this: it finds w1 as the former
  // holder.
  EXPECT_EQ(p.as("w1", "POST", A_agent_mail_routes + "/reply", R"({"id":"m_002","body":"x"})").status, 409);
  std::string since;
  {
    // The lease goes by whether the holder's seat is still there, so boss needs a real terminal.
    // The block limits its life; w1 has neither a seat nor a terminal.
    LiveSeat boss("boss");
    auto b = p.as("boss", "POST", A_agent_mail_routes + "/inbox", R"({"as":"lead","s":0})");
    ASSERT_EQ(b.status, 200) << b.body;
    const auto lease = json::parse(rez::testing::read_file(p.file("lead.json")));
    ASSERT_TRUE(lease);
    EXPECT_EQ(json::write(*lease->find("holder")), R"({"seat":"boss"})");
    since = lease->find("since")->as_string();
    // w1 was no running seat, so its lease counted as gone and boss could take it without force.
    EXPECT_EQ(lease->find("previous")->as_array()[0].find("how")->as_string(), "gone");
    // Pins the text on disk and not just its meaning: two-space indentation with the holder first.
    EXPECT_EQ(rez::testing::read_file(p.file("lead.json")).rfind("{\n  \"holder\": {\n    \"seat\": \"boss\"", 0), 0u);

    // The whole refusal body, byte for byte. `since` appears twice, as a field and inside the
    // sentence, and both must be the time stored in the lease file.
    const std::string refusal =
        R"({"error":"not_lead","holder":{"seat":"boss"},"since":")" + since +
        R"(","message":"The lead of project p1 is boss (since )" + since +
        R"(). Only the lead reads and answers `lead` mail, merges and starts seats: do not act as the lead. A person )"
        R"(who is taking over by hand runs `rez lead take --force` in the session that is to lead; it retires the )"
        R"(other one."})";
    auto w1 = p.as("w1", "POST", A_agent_mail_routes + "/inbox", R"({"as":"lead","s":0})");
    EXPECT_EQ(w1.status, 409);
    EXPECT_EQ(w1.body, refusal);
    auto w1_plain = p.as("w1", "POST", A_agent_mail_routes + "/inbox", R"({"s":0})");  // its own inbox is its own
    EXPECT_EQ(w1_plain.status, 200);
    // w1 did not ask m_001, so the store would have no objection to its answer; the identical
    // refusal body shows that the lease alone stops it.
    auto reply = p.as("w1", "POST", A_agent_mail_routes + "/reply", R"({"id":"m_001","body":"x"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, refusal);
    // A call without a name reads the lead's mail while boss holds the lease, and the lease file
    // stays the same to the byte: the person neither takes the lease nor is held back by it.
    const auto before = rez::testing::read_file(p.file("lead.json"));
    auto person = p.as("", "POST", A_agent_mail_routes + "/inbox", R"({"s":0})");
    EXPECT_EQ(person.status, 200) << person.body;
    EXPECT_EQ(rez::testing::read_file(p.file("lead.json")), before);
    // From here boss has neither a terminal nor a registry entry, so the same request that got w1
    // a 409 above succeeds below.
    boss.close();
  }
  auto w1 = p.as("w1", "POST", A_agent_mail_routes + "/inbox", R"({"as":"lead","s":0})");
  ASSERT_EQ(w1.status, 200) << w1.body;
  const auto lease = json::parse(rez::testing::read_file(p.file("lead.json")));
  EXPECT_EQ(json::write(*lease->find("holder")), R"({"seat":"w1"})");
  // The newest former holder comes first: index 0 is boss, although w1 held the lease before it.
  // Its `since` is the one read while boss was lead.
  const auto& prev = lease->find("previous")->as_array()[0];
  EXPECT_EQ(json::write(*prev.find("holder")), R"({"seat":"boss"})");
  EXPECT_EQ(prev.find("since")->as_string(), since);
  EXPECT_EQ(prev.find("how")->as_string(), "gone");
}

TEST(AgentMailRoutes, AWorkerReadsWhereItIsAndReportsOnce) {
  Plane_agent_mail_routes p;
  // Writing this record is what gives w5 an address; without one, /me answers 404 as it does for
  // w6 in the first test. The coordinator named here receives w5's questions and report in place
  // of `lead`.
  mail::Worker w{.name = "w5", .coordinator = "coord", .cwd = "/work/p1", .started_at = "2026-01-01T00:00:00Z",
                 .state = "running"};
  ASSERT_TRUE(mail::note_worker(p.plane.root(), "p1", w));
  auto me = p.as("w5", "GET", A_agent_mail_routes + "/me");
  ASSERT_EQ(me.status, 200) << me.body;
  const auto md = me.json().find("markdown")->as_string();
  // rfind with position 0 can match only at the start, so this is a test for a prefix; the text
  // between the head and the tail is left free to change.
  EXPECT_EQ(md.rfind("# Where you are\n\nYou are worker `w5`, started by `coord`. Your working directory is "
                     "`/work/p1`.\n\n`coord` cannot see this terminal,",
                     0),
            0u)
      << md;
  const std::string tail = "if `coord` has more for you it will send it here.\n";
  // If the markdown were shorter than the tail, the subtraction would wrap around and substr would
  // throw, so the test fails in that case too.
  EXPECT_EQ(md.substr(md.size() - tail.size()), tail);
  EXPECT_NE(md.find("pass `worker: \"w5\"`."), std::string::npos);
  EXPECT_EQ(me.json().find("worker")->find("state")->as_string(), "running");

  auto asked = p.as("w5", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})");
  EXPECT_EQ(asked.json().find("message")->find("to")->as_string(), "coord");
  // The summary is trimmed and the blank file name dropped, as the checks on body and files below
  // show.
  auto done = p.as("w5", "POST", A_agent_mail_routes + "/done", R"({"outcome":"succeeded","summary":" built it ","files":["a.c",""]})");
  ASSERT_EQ(done.status, 200) << done.body;
  const auto d = done.json();
  EXPECT_EQ(json::write(*d.find("message")->find("files")), R"(["a.c"])");
  EXPECT_EQ(d.find("message")->find("kind")->as_string(), "worker_done");
  EXPECT_EQ(d.find("message")->find("to")->as_string(), "coord");
  EXPECT_EQ(d.find("message")->find("body")->as_string(), "built it");
  EXPECT_FALSE(d.find("already")->as_bool());
  EXPECT_TRUE(d.find("task")->is_null());
  // Contradicts the first report on purpose. The answer is 200 with already set and carries the
  // first message unchanged, and the roster below still says succeeded.
  auto again = p.as("w5", "POST", A_agent_mail_routes + "/done", R"({"outcome":"failed","summary":"other"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.json().find("already")->as_bool());
  EXPECT_EQ(json::write(*again.json().find("message")), json::write(*d.find("message")));
  auto list = p.as("", "GET", A_agent_mail_routes);
  const auto l = list.json();
  // One question and one report: the repeated report added no message.
  EXPECT_EQ(l.find("messages")->as_array().size(), 2u);
  EXPECT_EQ(l.find("workers")->as_array()[0].find("state")->as_string(), "succeeded");
  EXPECT_TRUE(l.find("workers")->as_array()[0].find("finishedAt"));

  // w5 has already reported, yet bad input from it is still refused with 400, so the fields are
  // checked before the earlier report is looked up.
  struct Case {
    std::string who, body;
    std::uint16_t status;
    std::string error;
  } cases[] = {
      {"w5", R"({"outcome":"done","summary":"x"})", 400,
       "outcome 'done' is not one of: succeeded, failed — a failure is stated, never left to the prose"},
      {"w5", R"({"outcome":"failed","summary":"  "})", 400,
       "a report needs a summary — what you did, what you found, what is left"},
      {"", R"({"outcome":"failed","summary":"x"})", 400,
       "who is this? Run it from an agent REZ started (its name rides every call), or pass `worker`"},
  };
  for (const auto& c : cases) {
    auto r = p.as(c.who, "POST", A_agent_mail_routes + "/done", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of_agent_mail_routes(r), c.error);
  }
  // A missing summary is a body of the wrong shape and gives 422; a blank one has the right shape
  // and gives 400 above.
  EXPECT_EQ(p.as("w5", "POST", A_agent_mail_routes + "/done", R"({"outcome":"failed"})").status, 422);
}

TEST(AgentMailRoutes, TheListAndAFileThatDoesNotParse) {
  Plane_agent_mail_routes p;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.as("w1", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})").status, 200);
  // The fourth message differs from the three questions in sender, recipient and kind, so each
  // filter below has something to leave out.
  ASSERT_TRUE(mail::post(p.plane.root(), "p1", "system", "coord", "seat_event", "x"));
  auto list = [&](const std::string& q) {
    auto a = p.as("", "GET", A_agent_mail_routes + q);
    EXPECT_EQ(a.status, 200) << a.body;
    return ids_of_agent_mail_routes(*a.json().find("messages"));
  };
  EXPECT_EQ(list(""), range(1, 4));
  // The limit keeps the newest messages but leaves them in ascending order: two of four are m_003
  // and m_004. A limit of 0 means none, not unlimited.
  EXPECT_EQ(list("?limit=2"), range(3, 4));
  EXPECT_EQ(list("?limit=0"), std::vector<std::string>{});
  EXPECT_EQ(list("?kind=question&to=lead"), range(1, 3));
  EXPECT_EQ(list("?from=system"), range(4, 4));
  EXPECT_EQ(p.as("", "GET", A_agent_mail_routes + "?limit=ten").status, 400);

  // Breaks the store's file under the running plane. The rows below then call each route, those
  // that read and those that write, and expect the same 500 from them.
  rez::testing::write_file(p.file("agent-mail.json"), "{\n");
  const auto path = p.file("agent-mail.json").string();
  struct Case {
    std::string who, method, target, body;
  } cases[] = {
      {"w1", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})"},
      {"", "POST", A_agent_mail_routes + "/reply", R"({"id":"m_001","body":"x"})"},
      {"", "POST", A_agent_mail_routes + "/inbox", R"({"s":0})"},
      {"w1", "GET", A_agent_mail_routes + "/me", ""},
      {"w1", "POST", A_agent_mail_routes + "/done", R"({"outcome":"failed","summary":"x"})"},
      {"", "GET", A_agent_mail_routes, ""},
      {"w1", "GET", A_agent_mail_routes + "/m_001/wait?s=0", ""},
  };
  for (const auto& c : cases) {
    auto r = p.as(c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target << " " << r.body;
    const auto e = error_of_agent_mail_routes(r);
    // Only the path and the wording around the parentheses are checked; the parser's own detail
    // inside them may change.
    EXPECT_EQ(e.rfind(path + " does not parse (", 0), 0u) << e;
    EXPECT_NE(e.find(") — fix or move the file; it is not overwritten"), std::string::npos) << e;
  }
  // Even the routes that write left the broken file as it was, so whatever a person could still
  // rescue from it is there.
  EXPECT_EQ(rez::testing::read_file(p.file("agent-mail.json")), "{\n");
}

TEST(AgentMailRoutes, TwoReadersOfOneInboxSplitItsMail) {
  Plane_agent_mail_routes p;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p.as("w2", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})").status, 200);
  // One list per thread, picked by k, so the readers share nothing here that needs a lock; the
  // lists are read only after both joins.
  std::vector<std::string> got[2];
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k)
    readers.emplace_back([&, k] {
      // A single read could take all 40, as they fit in one batch of 50; five reads each give the
      // two threads a chance to overlap. With s=0 a reader that finds nothing goes on at once.
      for (int i = 0; i < 5; ++i) {
        auto a = p.as("", "POST", A_agent_mail_routes + "/inbox", R"({"s":0})");
        for (auto& id : ids_of_agent_mail_routes(*a.json().find("messages"))) got[k].push_back(id);
      }
    });
  for (auto& t : readers) t.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  // The two sums catch different faults: fewer than 40 distinct ids means mail was lost, and a
  // total above 40 means a message was handed to both readers.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(got[0].size() + got[1].size(), 40u);
}

TEST(AgentMailRoutes, ASenderWithAHundredMessagesWaitingIsRefusedUntilOneIsAnswered) {
  Plane_agent_mail_routes p;
  for (std::size_t i = 0; i < mail::kSenderWaiting; ++i)
    ASSERT_EQ(p.as("w5", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})").status, 200);
  // The number 100 is spelled out here while the loop uses kSenderWaiting, so changing the
  // constant means changing this sentence too.
  const std::string sentence =
      "w5 has 100 messages waiting (unanswered questions and unread reports); at most 100 wait per sender: read the "
      "answers before asking more";
  auto over = p.as("w5", "POST", A_agent_mail_routes + "/ask", R"({"question":"one more"})");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(error_of_agent_mail_routes(over), sentence);
  // The bound covers reports as well as questions: a worker at the limit cannot file its report
  // either.
  auto report = p.as("w5", "POST", A_agent_mail_routes + "/done", R"({"outcome":"failed","summary":"stuck"})");
  EXPECT_EQ(report.status, 429);
  EXPECT_EQ(error_of_agent_mail_routes(report), sentence);
  // Another sender is not held by w5's bound; an answer makes room for w5.
  EXPECT_EQ(p.as("w6", "POST", A_agent_mail_routes + "/ask", R"({"question":"q"})").status, 200);
  // m_001 is the first of w5's questions. Answering it leaves 99 waiting, so the next one fits and
  // brings w5 back to 100.
  ASSERT_EQ(p.as("", "POST", A_agent_mail_routes + "/reply", R"({"id":"m_001","body":"yes"})").status, 200);
  EXPECT_EQ(p.as("w5", "POST", A_agent_mail_routes + "/ask", R"({"question":"one more"})").status, 200);
}
