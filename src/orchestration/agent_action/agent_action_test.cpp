// The agent action against a loopback stand-in for the agent daemon found
// through REZ_AGENTS_ROOT (its daemon.json and token), and a tab agent's
// seat service standing in for the seats: what is asked, and how the runs
// read back.
#include "orchestration/agent_action/agent_action.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "automations/texts.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

using namespace rez;
using namespace rez::agent_action;
using rez::testing::HttpStub;
using Kind = automations::ActionOutcome::Kind;

namespace {

// Text that does not parse becomes a default value instead of stopping the test, so a bad body
// shows up in the comparison that follows.
json::Value agent_parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// A daemon on loopback whose answers are set per op. The order of the members matters: the stub's
// handler reads the mutex and the map, so they are built before it and destroyed after it, and the
// environment variable, set last, is restored first.
struct Daemon {
  rez::testing::TempDir root;
  std::mutex mu;
  std::map<std::string, HttpStub::Reply> by_op;
  HttpStub stub{[this](const HttpStub::Seen& s) {
    const json::Value body = agent_parse(s.body);
    std::lock_guard lk(mu);
    const json::Value* op = body.find("op");
    // A missing op, one that is not a string and one with no answer set all get the same 404 with
    // the message "no op".
    auto it = op && op->is_string() ? by_op.find(op->as_string()) : by_op.end();
    return it == by_op.end() ? HttpStub::Reply{404, "application/json", R"({"ok":false,"error":{"message":"no op"}})"}
                             : it->second;
  }};
  std::optional<rez::testing::ScopedEnv> env;
  Daemon() {
    rez::testing::write_file(root / ".zuzaro/daemon.json",
                             R"({"host":"127.0.0.1","port":)" + std::to_string(stub.port()) + "}");
    rez::testing::write_file(root / ".zuzaro/token", "daemon-token\n");
    // The variable is held in an optional so that it can be set here, once both files exist, and
    // not while the members are being built.
    env.emplace("REZ_AGENTS_ROOT", root.path().string());
  }
  // Sets the answer for one op or replaces the earlier one, effective from the next request. A
  // test can so move the daemon from working to done between two polls.
  void on(const std::string& op, int status, std::string body) {
    std::lock_guard lk(mu);
    by_op[op] = HttpStub::Reply{status, "application/json", std::move(body)};
  }
  // The bodies of the requests seen so far, parsed; the tests read the last one as the latest
  // call.
  std::vector<json::Value> asked() const {
    std::vector<json::Value> out;
    for (const auto& s : stub.seen()) out.push_back(agent_parse(s.body));
    return out;
  }
};

// Builds the run the action is given. The action is also kept inside the document, as the
// automation's own text would hold it. The polls below pass "{}" as the action, so whatever they
// follow has to come from the link alone.
automations::ActionRun agent_run(const std::string& action, std::optional<std::string> project = "p1") {
  automations::ActionRun r;
  r.run_id = "r1";
  r.automation_id = "auto_daily";
  r.project = std::move(project);
  r.document = json::Value(json::Object{{"action", agent_parse(action)}});
  r.action = *r.document.find("action");
  return r;
}

TEST(AgentActionDaemon, APromptIsSubmittedAndItsAnswerFollowed) {
  Daemon d;
  d.on("submit", 200, R"({"ok":true,"result":{"runId":"r1"}})");
  auto action = make_action(daemon_setup());
  auto out = action->start(agent_run(R"({"kind":"agent","via":"zuzaro","agent":"bot","prompt":"say ok"})"));
  // A start that works is Pending, not Done: the prompt is handed over, and the result comes only
  // with a later poll.
  ASSERT_EQ(out.kind, Kind::Pending) << out.error;
  EXPECT_EQ(out.summary, "the prompt was submitted to rez-zuzaro's agent bot");
  ASSERT_EQ(out.links.size(), 1u);
  EXPECT_EQ(out.links[0], (automations::Link{"agent-run", "bot/r1", "bot run"}));
  const auto seen = d.stub.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/rpc");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer daemon-token");
  EXPECT_EQ(json::write(agent_parse(seen[0].body)),
            R"({"op":"submit","args":{"id":"bot","content":"say ok","requestId":"automation:auto_daily"},"key":"automation:auto_daily"})");
  // The start time is kept under "zuzaro:" and the link's ref. The four-hour limit is measured
  // from it, so it has to last until the run ends.
  EXPECT_TRUE(automations::notice_since("zuzaro:bot/r1"));

  // The finished r0 stands first to show that the run is picked by its id and not by its place.
  // The entry for r1 has no status yet, which reads as still working.
  d.on("runs", 200, R"({"ok":true,"result":{"runs":[{"runId":"r0","status":"done"},{"runId":"r1"}]}})");
  auto working = action->poll(agent_run("{}"), out.links[0]);
  EXPECT_EQ(working.kind, Kind::Pending);
  EXPECT_EQ(working.summary, "bot is working on it");
  d.on("runs", 200, R"({"ok":true,"result":{"runs":[{"runId":"r1","status":"done","result":"ok\nline2\n\n"}]}})");
  auto answered = action->poll(agent_run("{}"), out.links[0]);
  ASSERT_EQ(answered.kind, Kind::Done);
  EXPECT_FALSE(answered.failed);
  EXPECT_EQ(answered.summary, "bot answered: ok");
  // The evidence keeps the result's lines and drops the blank ones at its end: "ok\nline2\n\n"
  // becomes two entries.
  EXPECT_EQ(answered.evidence, (std::vector<std::string>{"ok", "line2"}));
  EXPECT_FALSE(automations::notice_since("zuzaro:bot/r1")) << "a finished run forgets its start";
  EXPECT_EQ(json::write(d.asked().back()), R"({"op":"runs","args":{"id":"bot","limit":50}})");
}

// Sorts the daemon's failures by what a retry could change. While a run is being followed, a
// passing trouble keeps it Pending and a plain refusal makes it Failed. At the start there is no
// run to wait for yet, so a passing trouble makes it Unavailable.
TEST(AgentActionDaemon, FailuresAreRefusalsOrReasonsToWait) {
  Daemon d;
  auto action = make_action(daemon_setup());
  // This link was not made by a start in this test, and a poll still follows it: without a noted
  // start time the run does not count as late.
  const automations::Link link{"agent-run", "bot/r1", "bot run"};
  // Either the code or the status can mark a failure as passing: "conflict" does so even under a
  // 200, and a 503 does so even with the code "bad". A body that is not JSON has no message to
  // quote, so a stock sentence takes its place.
  struct DaemonCase {
    int status;
    std::string body;
    Kind kind;
    std::string text;
  } cases[] = {
      {200, R"({"ok":false,"error":{"message":"busy now","code":"conflict"}})", Kind::Pending, "rez-zuzaro: busy now"},
      {400, "not json", Kind::Failed, "rez-zuzaro: it refused"},
      {503, R"({"ok":false,"error":{"message":"later","code":"bad"}})", Kind::Pending, "rez-zuzaro: later"},
      {403, R"({"ok":false,"error":{"message":"no such agent","code":"forbidden"}})", Kind::Failed,
       "rez-zuzaro: no such agent"},
  };
  for (const auto& c : cases) {
    d.on("runs", c.status, c.body);
    auto out = action->poll(agent_run("{}"), link);
    EXPECT_EQ(out.kind, c.kind) << c.body;
    // A failed outcome carries its text in the error and a pending one in the summary, so the
    // field compared depends on the kind expected.
    EXPECT_EQ(c.kind == Kind::Failed ? out.error : out.summary, c.text) << c.body;
  }
  d.on("submit", 409, R"({"ok":false,"error":{"message":"agent bot is paused","code":"unavailable"}})");
  auto skipped = action->start(agent_run(R"({"kind":"agent","via":"zuzaro","agent":"bot"})"));
  EXPECT_EQ(skipped.kind, Kind::Unavailable);
  EXPECT_EQ(skipped.error, "rez-zuzaro: agent bot is paused");

  // A daemon that is not there: no daemon.json.
  std::filesystem::remove(d.root / ".zuzaro/daemon.json");
  // The same action reached the daemon a moment ago, so the file is looked up anew for a call and
  // not once when the action is made. A daemon that has gone away keeps the run waiting, since it
  // may come back.
  auto away = action->poll(agent_run("{}"), link);
  EXPECT_EQ(away.kind, Kind::Pending);
  EXPECT_NE(away.summary.find("no daemon.json"), std::string::npos) << away.summary;
}

// A schedule is looked up first and woken second. The looking up is what lets a paused one be
// refused without touching it.
TEST(AgentActionDaemon, ASchedulesWakeAndItsRun) {
  Daemon d;
  auto action = make_action(daemon_setup());
  d.on("schedule_ls", 200, R"({"ok":true,"result":{"schedules":[{"schedule":{"id":"nightly"},"state":"paused"}]}})");
  auto paused = action->start(agent_run(R"({"kind":"agent","via":"zuzaro","agent":"bot","schedule":"nightly"})"));
  EXPECT_EQ(paused.kind, Kind::Unavailable);
  EXPECT_EQ(paused.error, "the schedule nightly of bot is paused: its owner paused it, and a trigger does not resume it");
  EXPECT_EQ(d.stub.seen().size(), 1u) << "a paused schedule is not woken";

  // A schedule missing from the list does not stop the start; the wake is asked for all the same.
  d.on("schedule_ls", 200, R"({"ok":true,"result":{"schedules":[]}})");
  // The run id must be a number. With "7" as text the wake went through, but there is nothing to
  // follow, so the start reports an error.
  d.on("schedule_run_now", 200, R"({"ok":true,"result":{"run":{"id":"7"}}})");
  auto text_id = action->start(agent_run(R"({"kind":"agent","via":"zuzaro","agent":"bot","schedule":"nightly"})"));
  EXPECT_EQ(text_id.error, "rez-zuzaro woke the schedule but named no run to follow");
  d.on("schedule_run_now", 200, R"({"ok":true,"result":{"run":{"id":7}}})");
  auto woken = action->start(agent_run(R"({"kind":"agent","via":"zuzaro","agent":"bot","schedule":"nightly"})"));
  ASSERT_EQ(woken.kind, Kind::Pending);
  // The ref carries the agent, the schedule and the run, "bot/schedule:nightly:7". The "schedule:"
  // part is what tells it from a submitted prompt's ref, such as "bot/r1".
  EXPECT_EQ(woken.links[0], (automations::Link{"agent-run", "bot/schedule:nightly:7", "bot · nightly"}));

  // How an entry for run 7 reads back. Without a status it is queued. Skipped is a good end when
  // the pre-check found no work but a failed one when the schedule was removed. Blank lines before
  // the result are passed over, so "all green" is the line shown. An id given as text does not
  // match 7, and the run counts as not listed yet.
  struct ScheduleCase {
    std::string entry;
    Kind kind;
    bool failed;
    std::string summary;
  } cases[] = {
      {R"({"id":7})", Kind::Pending, false, "bot's schedule nightly is queued"},
      {R"({"id":7,"status":"running"})", Kind::Pending, false, "bot's schedule nightly is running"},
      {R"({"id":7,"status":"skipped","reason":"precheck"})", Kind::Done, false,
       "bot's schedule nightly was woken and its pre-check found nothing to do, so no model was asked"},
      {R"({"id":7,"status":"skipped","reason":"schedule_removed"})", Kind::Done, true,
       "bot's schedule nightly was removed while it was woken, so it did not run"},
      {R"({"id":7,"status":"failed","reason":"quota"})", Kind::Done, true, "bot's schedule nightly failed: quota"},
      {R"({"id":7,"status":"done","result":"\n  \nall green"})", Kind::Done, false, "bot's schedule nightly ran: all green"},
      {R"({"id":"7","status":"done"})", Kind::Pending, false, "rez-zuzaro has not listed the run of nightly yet"},
  };
  for (const auto& c : cases) {
    d.on("schedule_runs", 200, R"({"ok":true,"result":{"runs":[)" + c.entry + "]}}");
    auto out = action->poll(agent_run("{}"), woken.links[0]);
    EXPECT_EQ(out.kind, c.kind) << c.entry;
    EXPECT_EQ(out.failed, c.failed) << c.entry;
    EXPECT_EQ(out.summary, c.summary) << c.entry;
  }
  EXPECT_EQ(json::write(d.asked().back()), R"({"op":"schedule_runs","args":{"agent":"bot","id":"nightly","limit":200}})");
}

TEST(AgentActionDaemon, LinksAndTheFourHourLimit) {
  // The clock reads this variable by reference, so moving it on moves the action's time, and four
  // hours pass without waiting.
  std::int64_t now = 1'000'000;
  agent_action::Setup s = daemon_setup();
  s.now_ms = [&] { return now; };
  auto action = make_action(s);
  // Each of these links breaks its own form: no slash after the agent, a schedule's run id that is
  // not a number, and a seat name of the wrong shape. They come back as errors because waiting
  // would never mend them.
  EXPECT_EQ(action->poll(agent_run("{}"), {"agent-run", "nobody", ""}).error, "this run's link is not <agent>/<run>");
  EXPECT_EQ(action->poll(agent_run("{}"), {"agent-run", "a/schedule:nightly:x", ""}).error,
            "this run's link is not <agent>/schedule:<schedule>:<run>");
  EXPECT_EQ(action->poll(agent_run("{}"), {"terminal", "seat-Bad", ""}).error, "this run's terminal link is not an agent's");
  automations::notice_set("zuzaro:a/b/c", now);
  // One millisecond past the limit: 14400 s is 14,400,000 ms, so the clock goes from 1,000,000 to
  // 15,400,001.
  now += kReportWithinSecs * 1000 + 1;
  auto late = action->poll(agent_run("{}"), {"agent-run", "a/b/c", "a run"});
  ASSERT_EQ(late.kind, Kind::Done);
  EXPECT_TRUE(late.failed);
  // The agent is the part before the first slash, so "a/b/c" names the agent "a" and the run
  // "b/c". Running out of time is a finished run marked failed, not an error of the poll.
  EXPECT_EQ(late.summary, "a did not answer within 4 hours, and the run stops waiting for it");
  automations::notice_set("zuzaro:a/x", 0);
  // Cancelling also forgets the noted start, so no entry is left behind for a run that nobody
  // follows.
  EXPECT_EQ(action->cancel_pending(agent_run("{}"), {"agent-run", "a/x", ""}), std::nullopt);
  EXPECT_FALSE(automations::notice_since("zuzaro:a/x"));
}

TEST(AgentActionStart, PromptsAndNeeds) {
  Daemon d;
  d.on("submit", 200, R"({"ok":true,"result":{"runId":"r2"}})");
  auto action = make_action(daemon_setup());
  // A spec that lacks what its route needs is refused before the daemon is asked anything, as the
  // empty log after it shows.
  EXPECT_EQ(action->start(agent_run(R"({"kind":"agent","via":"zuzaro","schedule":"s"})")).error,
            "via zuzaro needs the agent that takes the work (agent)");
  EXPECT_TRUE(d.stub.seen().empty());
  EXPECT_EQ(action->start(agent_run(R"({"kind":"agent","via":"tab"})", std::nullopt)).error,
            "a tab agent works in a project's folder, and this automation belongs to no project: make it a project's "
            "automation, or send the prompt to rez-zuzaro (via zuzaro)");
  EXPECT_EQ(action->start(agent_run(R"({"via":"tab"})")).error, "not an agent action: missing field `kind`");

  // The trigger's data quoted under the prompt, within the daemon's limit.
  auto r = agent_run(R"({"kind":"agent","via":"zuzaro","agent":"bot","prompt":"{{p}}"})");
  // Sized to overflow the limit. The filled prompt takes 99,000 characters. The 200 lines are
  // 1,690 characters, and quoting adds two to each, making 2,090. With the blank line between them
  // that is 101,092, over the 100,000 the daemon takes.
  r.params = json::Value(json::Object{{"p", std::string(99000, 'x')}});
  std::string data;
  for (int i = 0; i < 200; ++i) data += "line " + std::to_string(i) + "\n";
  r.payload = json::Value(data);
  ASSERT_EQ(action->start(r).kind, Kind::Pending);
  const std::string sent = d.asked().back().find("args")->find("content")->as_string();
  // The prompt itself stays whole and only the quoted data is cut. The closing note is quoted as
  // well and has to fit within the same limit.
  EXPECT_TRUE(sent.starts_with(std::string(99000, 'x') + "\n\n> line 0\n> line 1\n"));
  EXPECT_TRUE(sent.ends_with(
      "> [the trigger's data is longer than the daemon takes in one prompt, so the rest of it is left out here; it is "
      "in the automation's run]\n"));
  EXPECT_LE(sent.size(), kPromptLimit);
}

// A tab agent from launch to report, with the seats and grants replaced by functions that record
// their calls. They hold references to the locals above, so the action is made after those locals
// and is gone before them.
TEST(AgentActionTab, ASeatedAgentIsFollowedUntilItReports) {
  std::vector<LaunchRequest> launched;
  std::vector<std::string> stopped, revoked, minted;
  SeatState state;
  agent_action::Setup s;
  s.now_ms = [] { return std::int64_t{5}; };
  s.grants.mint = [&](std::string_view agent, std::string_view project, std::string_view origin) -> Result<std::string> {
    minted.push_back(std::string(agent) + "@" + std::string(project) + " for " + std::string(origin));
    return std::string("g-1");
  };
  s.grants.revoke_live = [&](std::string_view agent) { revoked.emplace_back(agent); };
  bool launch_fails = false;
  s.seats.launch = [&](const LaunchRequest& r) -> Result<Launched, LaunchFailure> {
    launched.push_back(r);
    if (launch_fails) return std::unexpected(LaunchFailure{false, "no agent program is set up"});
    return Launched{"w3", std::string("wt-1")};
  };
  // Returns whatever the variable holds at the time of the call, so assigning to it decides what
  // the next poll sees.
  s.seats.state = [&](std::string_view, std::optional<std::string_view>) { return state; };
  s.seats.stop = [&](std::string_view seat) { stopped.emplace_back(seat); };
  auto action = make_action(s);
  // The route, the worktree and the role are left out here, so the checks below also show their
  // defaults: a tab, a new worktree and the role "worker".
  auto out = action->start(agent_run(R"({"kind":"agent","prompt":"tidy up"})"));
  ASSERT_EQ(out.kind, Kind::Pending) << out.error;
  const std::string seat = short_id("auto_daily");
  EXPECT_EQ(out.summary, "agent " + seat + " started in worktree wt-1 with the prompt");
  EXPECT_EQ(out.links[0], (automations::Link{"terminal", "seat-" + seat, "agent " + seat}));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].role, "worker");
  EXPECT_EQ(launched[0].grant_id, "g-1");
  EXPECT_TRUE(launched[0].worktree);
  // The grant is made out to the run agent's name, "aur-" and the digits, while the seat keeps its
  // "au-" name. Stopping and revoking must each use the matching one.
  EXPECT_EQ(minted, (std::vector<std::string>{run_agent_name(seat) + "@p1 for auto_daily"}));

  // A dialog in the terminal does not end the run. It is flagged as needing a person, and the
  // summary quotes what the agent is stopped on.
  state = SeatState{SeatState::Kind::Dialog, "Trust this folder?", false, {}, {}};
  auto dialog = action->poll(agent_run("{}"), out.links[0]);
  EXPECT_TRUE(dialog.needs_person);
  EXPECT_EQ(dialog.summary, "agent " + seat + " is stopped on: Trust this folder?");
  // Of the 35 files, f0 to f34, the evidence names the first 30, so its line ends with f29.
  std::vector<std::string> files;
  for (int i = 0; i < 35; ++i) files.push_back("f" + std::to_string(i));
  state = SeatState{SeatState::Kind::Reported, "\nall tidy\nmore", true, files, std::string("the work")};
  auto reported = action->poll(agent_run("{}"), out.links[0]);
  ASSERT_EQ(reported.kind, Kind::Done);
  EXPECT_EQ(reported.summary, "agent " + seat + " reported success: all tidy");
  ASSERT_EQ(reported.evidence.size(), 2u);
  EXPECT_TRUE(reported.evidence[0].ends_with("f28, f29")) << reported.evidence[0];
  EXPECT_EQ(reported.evidence[1], "work: the work");
  // Exactly one stop and one revoke: the report brought them on, and the poll that met the dialog
  // did not.
  EXPECT_EQ(stopped, (std::vector<std::string>{seat}));
  EXPECT_EQ(revoked, (std::vector<std::string>{run_agent_name(seat)}));

  // The launch failure carries false in its first field, meaning the run could not be made here,
  // so the start is Unavailable and not Failed.
  launch_fails = true;
  auto unlaunched = action->start(agent_run(R"({"kind":"agent","worktree":"none","role":"lead"})"));
  EXPECT_EQ(unlaunched.kind, Kind::Unavailable);
  EXPECT_EQ(unlaunched.error, "no agent program is set up");
  EXPECT_FALSE(launched.back().worktree);
  EXPECT_EQ(launched.back().role, "lead");
  // The grant is made before the launch, so a failed launch has to revoke it. This is the second
  // entry, after the one left by the finished run.
  EXPECT_EQ(revoked.size(), 2u) << "a launch that failed gives its grant back";
}

TEST(AgentActionNames, ShortIdsAndRunAgents) {
  // The SHA-256 of "abc" begins with ba7816bf, and those eight digits follow the "au-".
  EXPECT_EQ(short_id("abc"), "au-ba7816bf");
  EXPECT_EQ(run_agent_name("au-3f2a9c1b"), "aur-3f2a9c1b");
  // Only a whole leading "au-" is taken off. A name without it, even the bare "au", is kept as it
  // is behind "aur-".
  EXPECT_EQ(run_agent_name("nightly"), "aur-nightly");
  EXPECT_EQ(run_agent_name("au"), "aur-au");
  // The kind alone makes a valid spec; the other fields fall back to the defaults the struct gives
  // them.
  auto spec = json::from_value<AgentSpec>(agent_parse(R"({"kind":"agent"})"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->prompt, "");
  EXPECT_EQ(spec->worktree, "new");
  EXPECT_EQ(spec->via, "tab");
}

}  // namespace
