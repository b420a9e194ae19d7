// The machines routes on the real program, over the fake backend.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

// Environment that switches the fake backend on. The delay decides what a test can see: 200 ms
// leaves middle states such as creating visible in an answer, 0 lets waited operations end almost
// at once, and 3000 leaves time to kill the program in the middle of one.
std::map<std::string, std::string> fake(std::string delay_ms) {
  return {{"REZ_MACHINES_FAKE", "1"}, {"REZ_MACHINES_FAKE_DELAY_MS", std::move(delay_ms)}};
}

json::Value machine(const kf::Answer& a) { return kf::member(a.json(), "machine"); }

// Strings come out as they are and other elements as their JSON text, so the number 1 becomes "1".
// A value that is no array gives an empty list instead of failing, so a missing member shows up as
// a plain mismatch when compared with a filled list.
std::vector<std::string> words(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list.as_array()) out.push_back(v.is_string() ? v.as_string() : json::write(v));
  return out;
}

// A file that cannot be opened gives no lines. A last line without a newline is still returned, so
// a half-written end of the journal would reach the checks too.
std::vector<std::string> lines_of(const std::filesystem::path& f) {
  std::ifstream in(f);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Follows a single machine from making to deletion. The order of the calls matters: the journal
// check near the end compares the exact sequence of events they leave, so adding or moving a
// successful exec, start or stop changes that list.
TEST(MachinesRoutesOnKivd, AMachineIsMadeStartedUsedAndStoppedThroughOneJournal) {
  kf::Served s(fake("200"));
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto made = s.call("POST", "/api/machines", R"({"project":"p1"})");
  // Without a wait the answer is 202 and shows the machine while its making still runs. With
  // wait=10 the same call answers 201 once the machine is made, as the tests below use it.
  ASSERT_EQ(made.status, 202u) << made.body;
  const std::string id = kf::str(machine(made), "id");
  EXPECT_TRUE(std::regex_match(id, std::regex("^mch_[0-9a-f]{12}$"))) << id;
  EXPECT_EQ(kf::str(machine(made), "state"), "creating");
  EXPECT_TRUE(words(kf::member(machine(made), "next")).empty());

  // Making ends in stopped, not running, so a start has to follow before any command can run.
  auto settled = s.poll("/api/machines/" + id, [](const json::Value& v) {
    return kf::str(kf::member(v, "machine"), "state") == "stopped";
  });
  EXPECT_EQ(kf::str(kf::member(settled, "machine"), "state"), "stopped");

  auto off_exec = s.call("POST", "/api/machines/" + id + "/exec", R"({"argv":["echo","hi"]})");
  EXPECT_EQ(off_exec.status, 409u) << off_exec.body;
  EXPECT_EQ(kf::str(off_exec.json(), "code"), "wrong_state");

  // The answer is held for up to ten seconds while the start runs. 200 with state running says the
  // work ended within the wait; work still going on would be a 202.
  auto started = s.call("POST", "/api/machines/" + id + "/start?wait=10");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(kf::str(machine(started), "state"), "running");
  // The comparison covers order as well as content. A running machine offers neither start nor
  // restore.
  EXPECT_EQ(words(kf::member(machine(started), "next")),
            (std::vector<std::string>{"stop", "restart", "snapshot", "clone", "exec", "edit", "delete"}));

  auto ran = s.call("POST", "/api/machines/" + id + "/exec", R"({"argv":["echo","hi"]})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(kf::str(kf::member(ran.json(), "exec"), "stdout"), "hi\n");
  EXPECT_EQ(kf::num(kf::member(ran.json(), "exec"), "exitCode"), 0);
  // An empty list is well-formed, so it passes the reader and is refused by the route's own rule,
  // with another sentence than the one for a missing argv.
  auto no_argv = s.call("POST", "/api/machines/" + id + "/exec", R"({"argv":[]})");
  EXPECT_EQ(no_argv.status, 400u);
  EXPECT_EQ(kf::str(no_argv.json(), "error"), "argv: the command and its arguments, at least the command");
  // The body is read as its record first: keys it does not take, a missing
  // argv and wrong types are the reader's sentences.
  struct Refused {
    // Keep the expected columns in step with these texts: columns count from 1 and name the last
    // character read. In the second body the closing quote of "user" is character 21, and in the
    // third the 1 is character 27.
    const char* body;
    const char* error;
  } refused[] = {
      {"{}", "the body: missing field `argv` at line 1 column 2"},
      {R"({"argv":["ls"],"user":"root"})",
       "the body: unknown field `user`, expected one of `argv`, `cwd`, `env`, `stdin`, `timeoutSecs` at line 1 column 21"},
      {R"({"argv":["ls"],"env":{"A":1}})", "the body: invalid type: integer `1`, expected a string at line 1 column 27"},
  };
  for (const auto& r : refused) {
    auto a = s.call("POST", "/api/machines/" + id + "/exec", r.body);
    EXPECT_EQ(a.status, 400u) << r.body;
    EXPECT_EQ(kf::str(a.json(), "error"), r.error) << r.body;
  }
  auto in_folder = s.call("POST", "/api/machines/" + id + "/exec", R"({"argv":["pwd"],"cwd":"/srv"})");
  EXPECT_EQ(kf::str(kf::member(in_folder.json(), "exec"), "stdout"), "/srv\n") << in_folder.body;
  // The body may also be an array giving the fields by position, in the order the error above
  // lists them: argv, then cwd, then env. Null leaves cwd unset, and the trailing stdin and
  // timeoutSecs may be left off.
  auto with_env = s.call("POST", "/api/machines/" + id + "/exec", R"([["printenv","K"],null,{"K":"v"}])");
  EXPECT_EQ(kf::str(kf::member(with_env.json(), "exec"), "stdout"), "v\n") << with_env.body;

  auto stopped = s.call("POST", "/api/machines/" + id + "/stop?wait=10");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(kf::str(machine(stopped), "state"), "stopped");
  // The refusal depends on the present state, so it returns once the machine has stopped again.
  EXPECT_EQ(s.call("POST", "/api/machines/" + id + "/exec", R"({"argv":["echo","hi"]})").status, 409u);

  // machine.created, then one machine.state line per change.
  const auto lines = lines_of(s.home.config() / "rez-zevireru/machines/journal.jsonl");
  // Each journal line of this machine is reduced to its type and the state it leads to, as in
  // machine.state>running, which leaves ids and times out of the comparison.
  std::vector<std::string> kinds;
  for (const auto& l : lines) {
    auto v = json::parse(l);
    ASSERT_TRUE(v.has_value()) << l;
    if (kf::str(*v, "machine") == id) kinds.push_back(kf::str(*v, "type") + ">" + kf::str(*v, "to"));
  }
  // Making gives two lines, the start two, the three commands that ran one each with the state
  // still running, and the stop two. The six refused commands left no line. The journal was read
  // before the deletion below, so that does not appear.
  EXPECT_EQ(kinds, (std::vector<std::string>{"machine.created>creating", "machine.state>stopped",
                                             "machine.state>starting", "machine.state>running", "machine.exec>running",
                                             "machine.exec>running", "machine.exec>running", "machine.state>stopping",
                                             "machine.state>stopped"}));

  auto listed = s.call("GET", "/api/machines");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  ASSERT_EQ(kf::member(listed.json(), "machines").as_array().size(), 1u);
  EXPECT_EQ(words(kf::member(listed.json(), "backends")), (std::vector<std::string>{"fake"}));

  // Deletion is an operation like the others: it answers with the machine, now in state deleted.
  // The record outlives it, so the plain list leaves the machine out while all=1 still shows it.
  auto gone = s.call("DELETE", "/api/machines/" + id + "?wait=10");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(kf::str(machine(gone), "state"), "deleted");
  EXPECT_TRUE(kf::member(s.call("GET", "/api/machines").json(), "machines").as_array().empty());
  EXPECT_EQ(kf::member(s.call("GET", "/api/machines?all=1").json(), "machines").as_array().size(), 1u);
}

// Started with no extra environment. Making is refused with 503 and an error naming the variable
// to set, while reading the list still works and gives an empty one.
TEST(MachinesRoutesOnKivd, WithoutTheFakeBackendNothingIsMade) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto made = s.call("POST", "/api/machines", R"({"project":"p1"})");
  EXPECT_EQ(made.status, 503u) << made.body;
  EXPECT_EQ(kf::str(made.json(), "code"), "no_backend");
  EXPECT_NE(kf::str(made.json(), "error").find("REZ_MACHINES_FAKE=1"), std::string::npos);
  auto listed = s.call("GET", "/api/machines");
  EXPECT_EQ(listed.status, 200u);
  EXPECT_TRUE(kf::member(listed.json(), "machines").as_array().empty());
}

TEST(MachinesRoutesOnKivd, TheGateHoldsStartsAndEventsWaitWithoutHoldingTheService) {
  // Each of the fake backend's steps takes 200 ms, so the stop below is
  // still under way when its answer is made (a step of no time could end
  // first, and the answer then says the machine is stopped).
  kf::Served s(fake("200"));
  ASSERT_TRUE(s.healthy) << s.k.err();
  // A limit of one running machine makes the second start below hit the gate. The wrong type sent
  // next is refused with 400 and leaves the limit as it was, which that same start relies on.
  auto put = s.call("PUT", "/api/machines/settings", R"({"settings":{"maxRunning":1}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(kf::num(kf::member(put.json(), "settings"), "maxRunning"), 1);
  auto bad = s.call("PUT", "/api/machines/settings", R"({"settings":{"maxRunning":"many"}})");
  EXPECT_EQ(bad.status, 400u) << bad.body;

  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // Both machines must be made and settled before the first start, so that the gate is the sole
    // reason left to refuse the second.
    auto a = s.call("POST", "/api/machines?wait=10", R"({"project":"p1"})");
    ASSERT_EQ(a.status, 201u) << a.body;
    ids.push_back(kf::str(machine(a), "id"));
  }
  ASSERT_EQ(s.call("POST", "/api/machines/" + ids[0] + "/start?wait=10").status, 200u);
  // A start over the limit is refused, not queued until a place is free, even though the call
  // allows a wait. The field limit names the setting that stopped it.
  auto held = s.call("POST", "/api/machines/" + ids[1] + "/start?wait=10");
  EXPECT_EQ(held.status, 409u) << held.body;
  EXPECT_EQ(kf::str(held.json(), "code"), "resource_gate");
  EXPECT_EQ(kf::str(held.json(), "limit"), "maxRunning");

  // Read after the operations above have settled, so nothing new should follow while the polls
  // wait. It also has to be above 0 to show that events were recorded.
  const auto last = kf::num(s.call("GET", "/api/machines/events?since=0").json(), "last");
  ASSERT_GT(last, 0);
  // Many held polls at once: each answers when its wait runs out, with
  // nothing new, while health answers at once throughout.
  const auto target = "/api/machines/events?since=" + std::to_string(last) + "&wait=3";
  // Must stay declared after s and target. The polls use both by reference, and futures from
  // std::async wait for their thread when destroyed, so a failed ASSERT that leaves the test early
  // joins the threads before those objects go.
  std::vector<std::future<std::optional<kf::Answer>>> polls;
  for (int i = 0; i < 200; ++i)
    polls.push_back(std::async(std::launch::async, [&] { return kf::call(s.port, "GET", target); }));
  // Gives the polls time to arrive. The five health calls then spread over another 1.5 seconds,
  // about 2 seconds in total, which falls inside the 3 seconds the polls are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    // The time limit is what makes this a check: a service blocked by the polls would miss it. It
    // grows with kTimeScale for slow builds.
    auto h = kf::call_within(std::chrono::milliseconds(static_cast<int>(2000 * rez::testing::kTimeScale)), s.port,
                             "GET", "/api/health");
    ASSERT_TRUE(h.has_value()) << "health did not answer while the polls waited";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (auto& p : polls) {
    auto a = p.get();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200u) << a->body;
    // A poll that runs out is a normal 200 with no events and the same last, so a client can ask
    // again from the same number.
    EXPECT_EQ(kf::num(a->json(), "last"), last);
    EXPECT_TRUE(kf::member(a->json(), "events").as_array().empty());
  }

  // A held poll answers as soon as something happens.
  auto woken = std::async(std::launch::async, [&] {
    return kf::call(s.port, "GET", "/api/machines/events?since=" + std::to_string(last) + "&wait=30");
  });
  // Lets the poll reach the service and be held first. Otherwise the stop might come before it,
  // and the poll would find the event ready instead of being woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(s.call("POST", "/api/machines/" + ids[0] + "/stop").status, 202u);
  // The bound is ten seconds at scale 1 against a wait of 30, so a poll that merely ran out its
  // time cannot pass for one that was woken.
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(static_cast<int>(10 * rez::testing::kTimeScale))),
            std::future_status::ready);
  auto w = woken.get();
  ASSERT_TRUE(w.has_value());
  EXPECT_GT(kf::num(w->json(), "last"), last);
  EXPECT_FALSE(kf::member(w->json(), "events").as_array().empty());
}

// Two runs of the program share one home: the first is killed in the middle of making a machine,
// and the second must find that machine in its records and bring it to an end state.
TEST(MachinesRoutesOnKivd, AKilledServiceSettlesAMachineItWasMaking) {
  kf::Home home;
  // Port 0 lets the system choose a free port, so the real one is read from the info that each run
  // writes. The two runs may get different ports.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  auto env = fake("3000");
  env["MACHINE_TOKEN"] = kf::kToken;
  std::string id;
  {
    // The inner block ends the first child's lifetime before the second starts on the same
    // folders.
    kf::Child k(home, args, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info.has_value()) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false).has_value());
    auto made = kf::call(port, "POST", "/api/machines", R"({"project":"p1"})");
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->status, 202u) << made->body;
    id = kf::str(machine(*made), "id");
    EXPECT_EQ(kf::str(machine(*made), "state"), "creating");
    // SIGKILL cannot be caught, so no shutdown code gets to tidy the unfinished work. The wait
    // makes sure the process is gone before its successor opens the same journal.
    k.signal(SIGKILL);
    k.wait();
  }
  kf::Child again(home, args, env);
  // Asks for the info of this process by its pid. The killed run could not remove its own, and
  // reading that would give a port nobody listens on.
  auto info = kf::wait_info_of(home.data(), again.pid());
  ASSERT_TRUE(info.has_value()) << again.err();
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port, false).has_value());
  // Read once, without polling: by the time the service reports healthy, the machine must already
  // be settled. Stopped and failed both count, creating does not.
  auto got = kf::call(port, "GET", "/api/machines/" + id);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->status, 200u) << got->body;
  const std::string state = kf::str(machine(*got), "state");
  EXPECT_TRUE(state == "stopped" || state == "failed") << state;
  // The journal reads whole: every line is one event.
  for (const auto& l : lines_of(home.config() / "rez-zevireru/machines/journal.jsonl"))
    if (!l.empty()) EXPECT_TRUE(json::parse(l).has_value()) << l;
  again.signal(SIGINT);
  again.wait();
}

}  // namespace

namespace {

// Makes the call as agent a1 through the header. No answer within ten seconds gives a default
// Answer, so the caller's status check fails instead of an empty optional being read.
kf::Answer as_agent(const kf::Served& s, const std::string& method, const std::string& target,
                    const std::string& body = "") {
  auto a = kf::call_within(std::chrono::seconds(10), s.port, method, target, body, {{"x-rez-agent", "a1"}});
  return a ? *a : kf::Answer{};
}

TEST(MachinesRoutesOnKivd, SnapshotsClonesAndEditsKeepToTheirRules) {
  kf::Served s(fake("0"));
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto made = s.call("POST", "/api/machines?wait=10", R"({"project":"p1","title":"Box"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string at = "/api/machines/" + kf::str(machine(made), "id");

  auto snap = s.call("POST", at + "/snapshot?wait=10", R"({"name":"s1"})");
  ASSERT_EQ(snap.status, 200u) << snap.body;
  EXPECT_EQ(kf::str(machine(snap), "state"), "stopped");
  ASSERT_EQ(kf::member(machine(snap), "snapshots").as_array().size(), 1u);
  // A stopped machine with a snapshot offers restore, while stop, restart and exec are absent
  // because they need it running.
  EXPECT_EQ(words(kf::member(machine(snap), "next")),
            (std::vector<std::string>{"start", "snapshot", "restore", "clone", "edit", "delete"}));
  // A dot is an allowed character, yet a name that starts with one is refused.
  EXPECT_EQ(s.call("POST", at + "/snapshot", R"({"name":".hidden"})").status, 400u);
  // A refused name is quoted; a name the machine has already is refused; a
  // snapshot without a name is named from the time; who took each one stays
  // with it as the list is read again.
  auto bad = s.call("POST", at + "/snapshot", R"({"name":"a\nb"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"),
            "\"a\\nb\" is not a snapshot name (letters, digits, '-', '_' and '.', at most 64)");
  // The name in the path goes through the same check once decoded: %22 becomes a double quote,
  // which the error escapes.
  EXPECT_EQ(kf::str(s.call("DELETE", at + "/snapshots/a%22b").json(), "error"),
            "\"a\\\"b\" is not a snapshot name (letters, digits, '-', '_' and '.', at most 64)");
  auto twice = s.call("POST", at + "/snapshot?wait=10", R"({"name":"s1"})");
  EXPECT_EQ(twice.status, 409u) << twice.body;
  EXPECT_EQ(kf::str(twice.json(), "code"), "conflict");
  EXPECT_EQ(kf::str(twice.json(), "error"), "machine " + kf::str(machine(made), "id") + " has a snapshot named s1");
  // An empty body is accepted here and means that no name was given.
  auto unnamed = s.call("POST", at + "/snapshot?wait=10", "");
  ASSERT_EQ(unnamed.status, 200u) << unnamed.body;
  {
    // The helper returns a value, so it gets a name: a reference into an unnamed one would dangle
    // after the statement.
    const json::Value taken = machine(unnamed);
    const auto& list = kf::member(taken, "snapshots").as_array();
    ASSERT_EQ(list.size(), 2u) << unnamed.body;
    for (const auto& e : list) EXPECT_EQ(kf::str(e, "by"), "owner") << unnamed.body;
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(kf::str(e, "name"));
    EXPECT_NE(std::find(names.begin(), names.end(), "s1"), names.end());
    // The order of the two snapshots is not assumed: whichever is not s1 must be the generated
    // name, made of snap-, eight digits, a dash and six digits. The same choice picks the one
    // deleted next.
    EXPECT_TRUE(std::regex_match(names[0] == "s1" ? names[1] : names[0], std::regex("snap-[0-9]{8}-[0-9]{6}")))
        << unnamed.body;
    auto dropped = s.call("DELETE", at + "/snapshots/" + (names[0] == "s1" ? names[1] : names[0]));
    ASSERT_EQ(dropped.status, 200u) << dropped.body;
    const json::Value after = machine(dropped);
    const auto& left = kf::member(after, "snapshots").as_array();
    ASSERT_EQ(left.size(), 1u) << dropped.body;
    EXPECT_EQ(kf::str(left[0], "name"), "s1");
    EXPECT_EQ(kf::str(left[0], "by"), "owner");
  }
  EXPECT_EQ(kf::str(s.call("POST", at + "/restore", "{}").json(), "error"), "restore which snapshot? {snapshot}");

  auto back = s.call("POST", at + "/restore?wait=10", R"({"snapshot":"s1"})");
  ASSERT_EQ(back.status, 200u) << back.body;
  EXPECT_EQ(kf::str(machine(back), "state"), "stopped");
  // A well-formed but unknown snapshot fails in the operation itself, hence 502 and not 400. The
  // answer still carries the machine, whose error says what failed; rfind from position 0 tests
  // for the prefix.
  auto wrong = s.call("POST", at + "/restore?wait=10", R"({"snapshot":"nope"})");
  EXPECT_EQ(wrong.status, 502u) << wrong.body;
  EXPECT_EQ(kf::str(machine(wrong), "error").rfind("restore failed: ", 0), 0u) << wrong.body;

  // Cloning makes a second machine, so it answers 201 like making one. The copy gets its own id,
  // keeps the project and adds " (copy)" to the title.
  auto copy = s.call("POST", at + "/clone?wait=10", R"({"snapshot":"s1"})");
  ASSERT_EQ(copy.status, 201u) << copy.body;
  EXPECT_NE(kf::str(machine(copy), "id"), kf::str(machine(made), "id"));
  EXPECT_EQ(kf::str(machine(copy), "title"), "Box (copy)");
  EXPECT_EQ(kf::str(machine(copy), "project"), "p1");
  EXPECT_EQ(kf::str(machine(copy), "state"), "stopped");

  // An agent narrows, never widens; the owner may widen up to perMachine.
  auto lower = as_agent(s, "PATCH", at, R"({"limits":{"cpus":1}})");
  ASSERT_EQ(lower.status, 200u) << lower.body;
  EXPECT_EQ(kf::num(kf::member(machine(lower), "limits"), "cpus"), 1);
  // Widening is measured against the present limits: the call above set cpus to 1, so 2 is now
  // more than the agent may ask for.
  auto wider = as_agent(s, "PATCH", at, R"({"limits":{"cpus":2},"network":{"egress":"allow"}})");
  EXPECT_EQ(wider.status, 403u) << wider.body;
  EXPECT_EQ(kf::str(wider.json(), "code"), "agent_cannot_widen");
  auto owner = s.call("PATCH", at, R"({"limits":{"cpus":4},"lifetime":"stop"})");
  ASSERT_EQ(owner.status, 200u) << owner.body;
  EXPECT_EQ(kf::num(kf::member(machine(owner), "limits"), "cpus"), 4);
  EXPECT_EQ(kf::str(machine(owner), "lifetime"), "stop");
  // The owner just got 4, and 5 goes over the perMachine limit. That is a conflict with a setting,
  // hence 409, and not the 403 an agent gets for lacking the right.
  EXPECT_EQ(s.call("PATCH", at, R"({"limits":{"cpus":5}})").status, 409u);

  auto dropped = s.call("DELETE", at + "/snapshots/s1");
  ASSERT_EQ(dropped.status, 200u) << dropped.body;
  EXPECT_TRUE(kf::member(machine(dropped), "snapshots").as_array().empty());
  auto listed = s.call("GET", at + "/snapshots");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_TRUE(kf::member(listed.json(), "snapshots").as_array().empty());

  auto console = s.call("GET", at + "/console?lines=2");
  ASSERT_EQ(console.status, 200u) << console.body;
  EXPECT_NE(kf::str(console.json(), "console").find("[fake]"), std::string::npos);
  // An agent sees its own machines' events; a machine's own last events come with events=1.
  auto one = s.call("GET", at + "?events=1");
  // A lower bound, since the operations above each leave events and their exact number is not the
  // point here.
  EXPECT_GE(kf::member(one.json(), "events").as_array().size(), 5u);
}

}  // namespace

namespace {

// An agent under a grant held to some projects reaches only their machines:
// the list and the events leave the others out (and machines of no
// project), one of another project is refused by name, and a new machine
// must serve one of its projects. A grant of every project sees them all;
// the owner's list may add the apps of mossgate-os, an agent's never does.
TEST(MachinesRoutesOnKivd, AnAgentHeldToProjectsReachesOnlyTheirMachines) {
  kf::Served s(fake("0"));
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // lambda that returns the id.
  auto make = [&](const std::string& body) {
    auto a = s.call("POST", "/api/machines?wait=10", body);
    EXPECT_EQ(a.status, 201u) << a.body;
    return kf::str(machine(a), "id");
  };
  // One machine of the agent's project, one of another and one of none, so the checks can tell a
  // foreign project from a missing one.
  const std::string mine = make(R"({"project":"p1"})"), theirs = make(R"({"project":"p2"})"), loose = make("{}");
  const std::string held = s.grant_token("m1", R"(["machines"])", R"(["p1"])");
  const std::string every = s.grant_token("m2", R"(["machines"])", R"(["*"])");
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(every.empty());
  auto as = [&](const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "") { return kf::call_as(s.port, token, method, target, body, "mcp"); };
  // Sorted, so comparisons of what is visible do not depend on the list's order, which has its own
  // check below.
  auto ids = [](const kf::Answer& a) {
    std::vector<std::string> out;
    for (const auto& m : kf::member(a.json(), "machines").as_array()) out.push_back(kf::str(m, "id"));
    std::sort(out.begin(), out.end());
    return out;
  };

  // An agent asking for external machines is not refused: the list answers as usual, and the key
  // external is absent, not merely empty.
  auto listed = as(held, "GET", "/api/machines?external=1");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(ids(listed), std::vector<std::string>{mine});
  EXPECT_EQ(listed.json().find("external"), nullptr) << listed.body;
  std::vector<std::string> all = {mine, theirs, loose};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(ids(as(every, "GET", "/api/machines")), all);
  // The list is oldest first, machines made in the same second by id.
  std::vector<std::pair<std::string, std::string>> order, sorted;
  const json::Value owners = s.call("GET", "/api/machines").json();
  for (const auto& m : kf::member(owners, "machines").as_array())
    order.emplace_back(kf::str(m, "createdAt"), kf::str(m, "id"));
  // Pairs compare by createdAt first and by id where that is equal, so sorting a copy gives the
  // order the list promises.
  sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(order, sorted);

  struct Refused {
    const char* method;
    std::string target;
    std::string body;
    // An empty text means that the sentence is not compared, just the status and code, as in the
    // row that makes a machine for p2.
    std::string error;
  } refused[] = {
      {"GET", "/api/machines/" + theirs, "",
       "machine " + theirs + " serves project p2, which is outside this agent's projects"},
      {"POST", "/api/machines/" + theirs + "/start", "",
       "machine " + theirs + " serves project p2, which is outside this agent's projects"},
      {"GET", "/api/machines/" + loose, "",
       "machine " + loose + " serves project (none), which is outside this agent's projects"},
      {"POST", "/api/machines", R"({"project":"p2"})", ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    auto a = as(held, r.method, r.target, r.body);
    EXPECT_EQ(a.status, 403u) << a.body;
    EXPECT_EQ(kf::str(a.json(), "code"), "outside_projects") << a.body;
    if (!r.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), r.error);
  }
  // The refused start above must have had no effect, so the owner still finds the machine stopped.
  EXPECT_EQ(kf::str(machine(s.call("GET", "/api/machines/" + theirs)), "state"), "stopped");
  EXPECT_EQ(as(held, "GET", "/api/machines/" + mine).status, 200u);

  auto events = as(held, "GET", "/api/machines/events");
  ASSERT_EQ(events.status, 200u) << events.body;
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(kf::member(events.json(), "events").as_array().empty()) << events.body;
  for (const auto& e : kf::member(events.json(), "events").as_array()) EXPECT_EQ(kf::str(e, "project"), "p1");

  // A header naming no agent is refused with the value quoted.
  auto bad = kf::call_within(std::chrono::seconds(10), s.port, "GET", "/api/machines", "", {{"x-rez-agent", "Big One"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(kf::str(bad->json(), "error").rfind("X-REZ-Agent \"Big One\" is not an agent's name (", 0), 0u) << bad->body;
  // A misspelt state is an error, not a filter that matches nothing, so a typing mistake cannot
  // look like an empty list.
  EXPECT_EQ(s.call("GET", "/api/machines?state=runing").json().find("error")->as_string(),
            "state: runing is not a machine state");

  // The owner's list with the apps of mossgate-os's apps folder: only
  // virtual machines, by id.
  EXPECT_TRUE(kf::member(s.call("GET", "/api/machines?external=1").json(), "external").is_array());
  // Written after the first external call, which had to give an array even before these apps
  // existed.
  const auto apps = s.home.dir / "home/.local/share/mossgate-os/apps";
  rez::testing::write_file(apps / "zeta/app.json", R"({"kind":"vm","id":"app-b","title":"Build box"})");
  rez::testing::write_file(apps / "alpha/app.json", R"({"kind":"vm","id":"app-a"})");
  // Has to be left out for its kind, although its id would sort first. The next one is not valid
  // JSON and must be passed over without failing the whole list.
  rez::testing::write_file(apps / "web/app.json", R"({"kind":"web","id":"app-0"})");
  rez::testing::write_file(apps / "broken/app.json", "{");
  auto ext = kf::member(s.call("GET", "/api/machines?external=yes").json(), "external");
  ASSERT_TRUE(ext.is_array());
  // Two of the four folders count. They come by id, app-a before app-b, whatever order they were
  // written in.
  ASSERT_EQ(ext.as_array().size(), 2u) << json::write(ext);
  EXPECT_EQ(kf::str(ext.as_array()[0], "id"), "app-a");
  EXPECT_EQ(kf::str(ext.as_array()[1], "title"), "Build box");
  EXPECT_EQ(*ext.as_array()[1].find("readOnly"), json::Value(true));
}

}  // namespace
