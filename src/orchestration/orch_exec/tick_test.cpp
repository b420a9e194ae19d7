// The executor's tick, node start, recovery and work pass against a fake
// platform and a daemon kept in memory; the job list is a real file.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "planning/loop_templates/loop_templates.hpp"
#include "orchestration/orch_exec/exec.hpp"
#include "orchestration/stall_watch/stall_watch.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace ox = rez::orch_exec;
namespace oj = rez::orch_jobs;
namespace gov = rez::orch_governor;
namespace json = rez::json;
using rez::zuzaro::CallError;

// Text that does not parse is reported as a test failure and gives a default value, so the test
// goes on instead of reading an empty result.
json::Value J(const std::string& s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

// Unreachable and Refused are the two errors the executor must tell apart: after the first a claim
// may have been taken, after the second it was not.
CallError down() { return CallError{CallError::Kind::Unreachable, 0, "could not reach rez-zuzaro"}; }
CallError refused(std::uint16_t status, std::string m) { return CallError{CallError::Kind::Refused, status, std::move(m)}; }

// An in-memory daemon that answers each operation from the ops table. A call is recorded before
// its handler is looked up, so refused and failed calls also appear in calls. An operation without
// a handler is refused with 400.
struct MemDaemon : ox::Daemon {
  std::map<std::string, std::function<rez::Result<json::Value, CallError>(const json::Value&)>> ops;
  std::vector<std::pair<std::string, json::Value>> calls;
  rez::Result<json::Value, CallError> call(std::string_view op, const json::Value& args) override {
    calls.emplace_back(std::string(op), args);
    auto it = ops.find(std::string(op));
    if (it == ops.end()) return std::unexpected(refused(400, "no such op"));
    return it->second(args);
  }
  // The result is parsed once, here, and a copy is kept in the handler; setting the same operation
  // again replaces the earlier answer, which is how tests change the daemon's mind between ticks.
  void answer(const std::string& op, const std::string& result) {
    ops[op] = [v = J(result)](const json::Value&) -> rez::Result<json::Value, CallError> { return v; };
  }
  void fail(const std::string& op, CallError e) {
    ops[op] = [e](const json::Value&) -> rez::Result<json::Value, CallError> { return std::unexpected(e); };
  }
  // The "orch_exec" actions posted, as "<action> <dispatch>".
  std::vector<std::string> actions() const {
    // Both members are read without a check, so an orch_exec call lacking action or dispatchId
    // would break the test rather than be skipped.
    std::vector<std::string> out;
    for (const auto& [op, a] : calls)
      if (op == "orch_exec") out.push_back(a.find("action")->as_string() + " " + a.find("dispatchId")->as_string());
    return out;
  }
  const json::Value* last(const std::string& op) const {
    // Searches from the newest call back. The pointer reaches into calls and is no longer valid
    // after another call is recorded or the list is cleared.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == op) return &it->second;
    return nullptr;
  }
};

// A platform that answers at once and keeps what it was asked. Seats live in the seats map:
// dispatch_seat adds one, close_seat erases one and seat_status reads it, so a test can end a
// terminal by erasing its entry.
struct FakeRunner : ox::Runner {
  // The clock stands still until a test moves it, so limits measured in time are crossed by exact
  // amounts.
  std::int64_t now = 1'000'000;
  std::optional<std::uint64_t> free_mb = 100000;
  std::map<std::string, ox::SeatReading> seats;
  std::vector<ox::SeatDispatch> dispatched;
  std::vector<std::string> closed, typed, tabs;
  std::deque<rez::Result<ox::CheckRunResult>> checks;
  std::vector<ox::CheckDispatch> checked;
  std::optional<std::string> launch_error;
  std::int64_t now_ms() override { return now; }
  rez::Result<ox::ResolvedProfile> resolve_profile(const std::string& p) override {
    if (p == "gemini") return rez::fail("'gemini' is Gemini CLI, which REZ does not start as an agent");
    // One name serves as profile, program and vendor, so the profile "claude" takes the claude
    // paths of the node start and counts under that vendor.
    return ox::ResolvedProfile{p, p, p};
  }
  rez::Result<ox::LaunchOutcome> dispatch_seat(const ox::SeatDispatch& d) override {
    dispatched.push_back(d);
    if (launch_error) return rez::fail(*launch_error);
    seats[d.seat] = ox::SeatReading{true, "idle", now, 0, false, false, "sess-" + d.seat};
    // prompt_sent is true here, so supervision has no first prompt left to type; the session is
    // what makes the launch post an info action.
    return ox::LaunchOutcome{"sess-" + d.seat, std::nullopt, true};
  }
  rez::Result<ox::CheckRunResult> run_check(const ox::CheckDispatch& c) override {
    checked.push_back(c);
    // Results are handed out in the order they were queued, and an empty queue is an error, so an
    // unplanned check run does not pass as a success.
    if (checks.empty()) return rez::fail("no check");
    auto r = checks.front();
    checks.pop_front();
    return r;
  }
  std::optional<ox::SeatReading> seat_status(const std::string& s, const std::optional<std::string>&) override {
    auto it = seats.find(s);
    if (it == seats.end()) return std::nullopt;
    return it->second;
  }
  bool seat_in_handoff(const std::string&) override { return false; }
  std::optional<std::string> prompt_seat(const std::string& seat, const std::string& text) override {
    typed.push_back(seat + ": " + text.substr(0, 20));
    return std::nullopt;
  }
  void close_seat(const std::string& seat, const std::optional<std::string>&) override {
    closed.push_back(seat);
    seats.erase(seat);
  }
  std::vector<std::string> resumed, reported;
  void resume_held_seat(const std::string& seat) override { resumed.push_back(seat); }
  std::optional<std::uint64_t> free_memory_mib() override { return free_mb; }
  std::optional<double> memory_pressure() override { return std::nullopt; }
  void show_seat_tab(const std::string&, const std::string& seat, const std::string&, const std::string&) override {
    tabs.push_back(seat);
  }
  void report_task_refs(const std::string& project, const std::vector<std::string>& refs,
                        const std::string& end_word) override {
    std::string line = project + " " + end_word + ":";
    for (const auto& r : refs) line += " " + r;
    reported.push_back(line);
  }
  ox::TierTable tier_setting() override { return {}; }
  std::vector<std::string> heads;  // "<project>@<worktree or ->"
  std::optional<std::string> head_commit(const std::string& p, const std::optional<std::string>& wt) override {
    heads.push_back(p + "@" + wt.value_or("-"));
    return std::string("abc123");
  }
  rez::Result<ox::NodeChanges> node_changes(const std::string&, const std::optional<std::string>&,
                                            const std::optional<std::string>&) override {
    // The 600-character name is there to be dropped: the edge test expects files to hold a.cpp
    // alone.
    return ox::NodeChanges{{"a.cpp", std::string(600, 'x')}, {"first"}};
  }
  rez::Result<std::string> quick_ask(const std::string&, const std::string& q) override {
    // Echoes the first five characters of the question, so "Is it done?" is answered "answer to Is
    // it" and an answer can be traced to its request.
    return "answer to " + q.substr(0, 5);
  }
  std::optional<ox::StallSign> stall_check(const oj::Job&) override { return std::nullopt; }
  void report_stall(const oj::Job&, const std::vector<std::string>&, const std::string&) override {}
  std::map<std::string, std::string> notes;  // "<project>/<seat>" -> its last note
  std::optional<std::string> last_note(const std::string& project, const std::string& seat) override {
    if (auto n = notes.find(project + "/" + seat); n != notes.end()) return n->second;
    return std::nullopt;
  }
  std::optional<std::string> spend_gate(const std::string&, const std::string&,
                                        const std::optional<std::string>& runner) override {
    // The runner "acp" alone is held by the spend gate, so a node can be stopped by it with no
    // effect on the others.
    if (runner && *runner == "acp") return std::string("the API spend could not be read");
    return std::nullopt;
  }
  std::map<std::string, rez::loop_templates::TemplatePtr> templates;
  std::vector<std::string> templates_asked;  // "<project>/<name>"
  rez::Result<rez::loop_templates::TemplatePtr> load_loop_template(const std::string& project,
                                                                   const std::string& name) override {
    templates_asked.push_back(project + "/" + name);
    if (auto t = templates.find(name); t != templates.end()) return t->second;
    return rez::fail("loop template '" + name + "' is not there");
  }
  std::vector<std::string> verdicts;  // "<project> <orch>: <notice>"
  void tell_verdict(const std::string& project, const std::string& orch, const std::string& v) override {
    verdicts.push_back(project + " " + orch + ": " + v);
  }
};

// Fixture with a context wired to the two fakes and a job file in a temporary directory of its
// own, so no rows pass from one test to another. The context and the tests hold the same fakes, so
// a change made between ticks is seen by the next one.
struct Exec {
  rez::testing::TempDir d;
  std::shared_ptr<MemDaemon> daemon = std::make_shared<MemDaemon>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  ox::ExecContext cx;
  gov::Governor g;
  Exec() {
    cx.jobs_path = d / "orch-jobs.json";
    cx.daemon = daemon;
    cx.runner = runner;
    // Spawned work runs inside the call that spawns it, so a launch or check has finished when
    // tick returns and needs no waiting.
    cx.spawn = [](std::function<void()> job) { job(); };
    // With no delay before closing, an ended row and its seat go on the next tick.
    g.close_after_ms = 0;
    daemon->answer("orch_dispatch_states", R"({"states":[]})");
    daemon->answer("orch_ready", R"({"orchestrations":[]})");
    daemon->answer("orch_exec", "{}");
    daemon->answer("orch_claim", R"({"task":"Write hello"})");
  }
  void ready(const std::string& nodes, const std::string& more = "") {
    // more is pasted between members and must begin with a comma, as in ,"budgetMode":"quality".
    daemon->answer("orch_ready", R"({"orchestrations":[{"id":"orc_0123456789ab","project":"p1","title":"T",)"
                                 R"("running":0,"spentUsd":0)" + more + R"(,"nodes":)" + nodes + "}]}");
  }
  std::vector<oj::Job> jobs() const { return oj::load(cx.jobs_path); }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& w : cx.snapshot().waiting) out.push_back((w.node ? *w.node + ": " : std::string()) + w.reason);
    return out;
  }
};

// Starting a1 takes 1024 MiB off the reading: 5000 - 1024 = 3976, which is under the floor of
// 4096, so a2 and p wait while a1 runs. Memory is tested before the spend gate, which is why p
// first gives the memory reason, and its own once there is plenty.
TEST(ExecTick, ReadyNodesWaitWithTheirReasonsAndTheFloorFallsAsNodesStart) {
  Exec t;
  t.runner->free_mb = 5000;
  t.ready(R"([{"id":"s1","title":"S","kind":"sdk"},{"id":"x","title":"X","kind":"gate"},)"
          R"({"id":"r1","title":"R","kind":"agent","host":"box2"},{"id":"a1","title":"A","kind":"agent"},)"
          R"({"id":"a2","title":"A2","kind":"agent"},{"id":"p","title":"P","kind":"agent","runner":"acp"}])");
  ox::tick(t.cx, t.g);
  EXPECT_EQ(t.reasons(), (std::vector<std::string>{
                             "s1: a sdk node is not run by this executor yet (50.66-T14)",
                             "x: a gate node is not run by this executor yet (50.66-S5)",
                             "r1: it runs on box2: placement on other KIVs and machines is 50.66-S8",
                             "a2: 3976 MiB of memory is available, under the floor of 4096 MiB",
                             "p: 3976 MiB of memory is available, under the floor of 4096 MiB"}));
  const auto s = t.cx.snapshot();
  EXPECT_EQ(s.load.free_mb, 3976u);
  EXPECT_EQ(s.load.running, 1u);
  EXPECT_EQ(s.last_tick, t.runner->now);
  EXPECT_FALSE(s.error);
  t.runner->free_mb = 100000;
  t.ready(R"([{"id":"p","title":"P","kind":"agent","runner":"acp"}])");
  ox::tick(t.cx, t.g);
  EXPECT_EQ(t.reasons().back(), "p: the API spend could not be read");
}

// Follows one node through its life: ready, claimed, dispatched, counted against the limits, ended
// by the daemon, then closed with its seat.
TEST(ExecTick, AClaimedAgentNodeRunsInItsSeatUnderItsBrief) {
  Exec t;
  t.ready(R"([{"id":"n1","title":"N","kind":"agent","profile":"claude"}])");
  ox::tick(t.cx, t.g);
  const auto* claim = t.daemon->last("orch_claim");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->find("executorId")->as_string(), "kivd-local");
  // The exact text is compared, so member order matters. base is the fake's head commit, and a
  // node without a model or effort sends neither.
  EXPECT_EQ(json::write(*claim->find("info")),
            R"({"host":"local","base":"abc123","profile":"claude","seat":"orc-012345-n1","agent":"orw-012345-n1"})");
  ASSERT_EQ(t.runner->dispatched.size(), 1u);
  const auto& d = t.runner->dispatched[0];
  EXPECT_EQ(d.seat, "orc-012345-n1");
  EXPECT_NE(d.task.find("=== TASK ===\nWrite hello"), std::string::npos);
  // The command that ends the run is part of the brief, with the dispatch id of this very attempt.
  EXPECT_NE(d.task.find("rez orch done orc_0123456789ab n1 --dispatch=" + d.dispatch_id), std::string::npos);
  EXPECT_EQ(d.history_ref, ox::run_id("orc_0123456789ab", "n1", 1));
  auto jobs = t.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, "running");
  EXPECT_EQ(jobs[0].vendor, "claude");
  EXPECT_TRUE(jobs[0].prompt_sent);
  // One info action, posted because the launch returned a session.
  EXPECT_EQ(t.daemon->actions(), std::vector<std::string>{"info " + d.dispatch_id});
  EXPECT_EQ(t.runner->tabs, std::vector<std::string>{"orc-012345-n1"});
  // The next tick counts it: the orchestration's second node of the same kind waits its turn.
  t.g.max_per_orchestration = 1;
  // The dispatch is listed as live, otherwise its row would be counted as missing and move toward
  // "gone".
  t.daemon->answer("orch_dispatch_states", R"({"states":[{"dispatch":")" + d.dispatch_id + R"(","live":true}]})");
  t.ready(R"([{"id":"n2","title":"N2","kind":"agent"}])");
  ox::tick(t.cx, t.g);
  EXPECT_EQ(t.reasons(), std::vector<std::string>{"n2: its orchestration runs 1 nodes, the most it may at once (1)"});
  // The daemon ends it: the row ends "done" with nothing posted, then goes with its seat.
  t.daemon->calls.clear();
  t.ready("[]");
  t.daemon->answer("orch_dispatch_states",
                   R"({"states":[{"dispatch":")" + d.dispatch_id + R"(","live":false,"ended":"done"}]})");
  // One tick marks the row ended, the next removes it and closes the seat, since the closing delay
  // is 0.
  ox::tick(t.cx, t.g);
  EXPECT_EQ(t.jobs()[0].ended, "done");
  ox::tick(t.cx, t.g);
  EXPECT_TRUE(t.jobs().empty());
  EXPECT_EQ(t.runner->closed, std::vector<std::string>{"orc-012345-n1"});
  // The end came from the daemon, so posting it back would report the same end twice.
  EXPECT_TRUE(t.daemon->actions().empty());
}

TEST(ExecTick, TeamAndWorkflowNodesRunWithTheSeatsParallelSettings) {
  // A team node is dispatched (not read as a list of no nodes) and its seat
  // gets the team; in economy a workflow runs alone, with the reason.
  for (const bool quality : {true, false}) {
    Exec t;
    // Neither node asks for speed fast, so the budget mode alone decides whether the team and the
    // workflow are granted.
    t.ready(R"([{"id":"t1","title":"T","kind":"agent","profile":"claude","parallelism":"team","team":{"size":2}},)"
            R"({"id":"w1","title":"W","kind":"agent","profile":"claude","parallelism":"workflow"}])",
            quality ? R"(,"budgetMode":"quality")" : "");
    ox::tick(t.cx, t.g);
    const auto jobs = t.jobs();
    ASSERT_EQ(jobs.size(), 2u) << quality;
    ASSERT_TRUE(jobs[0].parallel && jobs[1].parallel);
    const auto& team = *jobs[0].parallel;
    const auto& flow = *jobs[1].parallel;
    if (quality) {
      // The team size is the 2 the node asks for, inside the range 1 to 5, and not the default of
      // 3.
      EXPECT_EQ(json::to_json(team), R"({"mode":"quality","kind":"team","fast":false,"teamSize":2,"maxAgents":)" +
                                         std::to_string(t.g.max_agents_per_seat) + "}");
      EXPECT_EQ(flow.kind, rez::seats::ParallelKind::Workflow);
      EXPECT_FALSE(flow.refused);
    } else {
      EXPECT_EQ(team.kind, rez::seats::ParallelKind::Single);
      EXPECT_EQ(flow.kind, rez::seats::ParallelKind::Single);
      EXPECT_EQ(flow.refused, "a workflow needs the quality budget mode or speed fast; the node runs in one seat");
      // A refused team leaves before its size is set, so the size of 2 does not leak into a single
      // seat.
      EXPECT_FALSE(team.team_size);
    }
  }
}

// The ways a claim can go wrong, in the order of the steps below: refused, unheard, and granted
// with an unusable profile. The daemon's answers are changed between ticks, and the job list is
// empty again before the next of these begins.
TEST(ExecTick, ClaimsRefusedUnheardOrFailedByTheirProfile) {
  Exec t;
  t.ready(R"([{"id":"n1","title":"N","kind":"agent"}])");
  t.daemon->fail("orch_claim", refused(409, "taken"));
  ox::tick(t.cx, t.g);
  // An answered refusal takes the row out again, and no release is posted because nothing was
  // held.
  EXPECT_TRUE(t.jobs().empty());
  EXPECT_TRUE(t.daemon->actions().empty());
  // Unheard: released, and the release owed while the daemon cannot take it.
  t.daemon->fail("orch_claim", down());
  t.daemon->fail("orch_exec", down());
  ox::tick(t.cx, t.g);
  auto jobs = t.jobs();
  // The row outlives the failed release: it is ended locally and keeps in owed the action still to
  // be delivered.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ended, "released");
  ASSERT_TRUE(jobs[0].owed);
  EXPECT_EQ(json::write(*jobs[0].owed),
            R"({"action":"release","more":{"reason":"the executor did not hear the claim's answer"}})");
  // Delivered on a later tick, and the row closed only on the one after.
  t.daemon->answer("orch_exec", "{}");
  // n1 is still listed as ready, so its claim is refused here to keep a new row from joining the
  // one under test.
  t.daemon->fail("orch_claim", refused(409, "taken"));
  ox::tick(t.cx, t.g);
  ASSERT_EQ(t.jobs().size(), 1u);
  EXPECT_FALSE(t.jobs()[0].owed);
  ox::tick(t.cx, t.g);
  EXPECT_TRUE(t.jobs().empty());
  // A profile that does not resolve is claimed and failed at once.
  t.daemon->calls.clear();
  t.daemon->answer("orch_claim", "{}");
  t.ready(R"([{"id":"n8","title":"N","kind":"agent","profile":"gemini"}])");
  ox::tick(t.cx, t.g);
  const auto* fail = t.daemon->last("orch_exec");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->find("action")->as_string(), "fail");
  EXPECT_EQ(fail->find("reason")->as_string(), "'gemini' is Gemini CLI, which REZ does not start as an agent");
  // A refused owed action is not retried for ever.
  auto j = t.jobs().at(0);
  // The row is put back with an action owed, as if an earlier post had not been heard, to meet a
  // daemon that refuses it.
  j.owed = oj::Owed{"complete", J(R"({"outcome":"done","summary":"s"})")}.value();
  oj::upsert(t.cx.jobs_path, j);
  t.daemon->fail("orch_exec", refused(404, "no such dispatch"));
  ox::tick(t.cx, t.g);
  EXPECT_FALSE(t.jobs().at(0).owed);
  // An owed value that names no action is dropped, posting nothing.
  j.owed = J(R"({"outcome":"done"})");
  oj::upsert(t.cx.jobs_path, j);
  t.daemon->calls.clear();
  ox::tick(t.cx, t.g);
  // n8 is still ready, so ticks may post for other dispatches; the check looks for this row's
  // dispatch alone.
  for (const auto& a : t.daemon->actions()) EXPECT_FALSE(a.ends_with(" " + j.dispatch)) << a;
  // kept guards the loop: without it the test would pass with the row gone and owed not looked at.
  bool kept = false;
  for (const auto& row : t.jobs())
    if (row.dispatch == j.dispatch) {
      kept = true;
      EXPECT_FALSE(row.owed);
    }
  EXPECT_TRUE(kept);
}

// Each of the three runs gets its own dispatch id, so dsp_a, dsp_b and dsp_c are separate rows
// though they share a node and a seat.
TEST(ExecTick, SupervisionTypesTheFirstPromptEndsADeadSeatAndGivesUpOnAMissingDispatch) {
  Exec t;
  auto j = oj::Job{};
  j.orch = "orc_1";
  j.node = "n";
  j.dispatch = "dsp_a";
  j.kind = "agent";
  j.seat = "orc-1-n";
  j.state = "running";
  j.preamble = "the brief";
  oj::upsert(t.cx.jobs_path, j);
  // The seat is alive and idle while prompt_sent is false, which is the state in which the stored
  // brief gets typed.
  t.runner->seats["orc-1-n"] = ox::SeatReading{true, "idle", 5, 0, false, false, std::nullopt};
  t.daemon->answer("orch_dispatch_states", R"({"states":[{"dispatch":"dsp_a","live":true}]})");
  ox::tick(t.cx, t.g);
  EXPECT_EQ(t.runner->typed, std::vector<std::string>{"orc-1-n: the brief"});
  EXPECT_TRUE(t.jobs()[0].prompt_sent);
  // The terminal goes: a failed completion, with the seat's last note.
  t.runner->seats.clear();
  // Notes are kept under project, slash, seat; this job has no project, so the key starts with the
  // slash.
  t.runner->notes["/orc-1-n"] = "wrote the parser";
  ox::tick(t.cx, t.g);
  const auto* done = t.daemon->last("orch_exec");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->find("action")->as_string(), "complete");
  EXPECT_EQ(done->find("outcome")->as_string(), "failed");
  EXPECT_EQ(done->find("summary")->as_string(), "the agent's terminal ended without a report: wrote the parser");
  EXPECT_EQ(t.jobs()[0].ended, "failed");
  // A running row the daemon stops listing ends "gone" after 20 ticks.
  j.dispatch = "dsp_b";
  oj::upsert(t.cx.jobs_path, j);
  t.daemon->answer("orch_dispatch_states", R"({"states":[]})");
  // Nineteen ticks without the dispatch in the list leave the row running, and the twentieth ends
  // it, so a short gap in the daemon's list ends no work.
  for (int i = 0; i < 19; ++i) ox::tick(t.cx, t.g);
  ASSERT_TRUE(oj::of_dispatch(t.jobs(), "dsp_b"));
  EXPECT_EQ(oj::of_dispatch(t.jobs(), "dsp_b")->state, "running");
  ox::tick(t.cx, t.g);
  EXPECT_EQ(oj::of_dispatch(t.jobs(), "dsp_b")->ended, "gone");
  // A daemon that is down: no supervision, no ready phase, the error shown.
  t.daemon->fail("orch_dispatch_states", down());
  j.dispatch = "dsp_c";
  oj::upsert(t.cx.jobs_path, j);
  ox::tick(t.cx, t.g);
  EXPECT_EQ(t.cx.snapshot().error, "the agent daemon is not answering: could not reach rez-zuzaro");
}

// A seat the restore left held is let go on as it is supervised; a run the
// daemon ends is noted on the tasks it worked on once, by its end word, and
// only for an agent run that names tasks.
TEST(ExecTick, AHeldSeatGoesOnAndARunsEndIsNotedOnItsTasks) {
  Exec t;
  // Each row isolates one condition: two that are noted, one without tasks, one that is a check,
  // and one whose end word is empty.
  struct Row {
    const char* dispatch;
    const char* kind;
    std::vector<std::string> refs;
    const char* ended;  // the daemon's end word
  } rows[] = {
      {"dsp_a", "agent", {"t1", "t2"}, "done"},
      {"dsp_b", "agent", {"t3"}, "failed"},
      {"dsp_c", "agent", {}, "done"},
      {"dsp_d", "check", {"t4"}, "done"},
      {"dsp_e", "agent", {"t5"}, ""},
  };
  std::string states;
  for (const auto& r : rows) {
    oj::Job j;
    j.orch = "orc_1";
    j.node = std::string("n-") + r.dispatch;
    j.dispatch = r.dispatch;
    j.kind = r.kind;
    j.project = "p1";
    j.seat = std::string("orc-1-") + r.dispatch;
    j.state = "running";
    j.prompt_sent = true;
    j.task_refs = r.refs;
    oj::upsert(t.cx.jobs_path, j);
    // The sixth member marks the seat as held; even the check's seat is so marked, to show that
    // its kind excludes it.
    t.runner->seats[j.seat] = ox::SeatReading{true, "working", t.runner->now, 0, false, true, std::nullopt};
    states += std::string(states.empty() ? "" : ",") + R"({"dispatch":")" + r.dispatch + R"(","live":true})";
  }
  t.daemon->answer("orch_dispatch_states", R"({"states":[)" + states + "]}");
  ox::tick(t.cx, t.g);
  // Every held agent seat is let go on; a check job has no seat to watch.
  EXPECT_EQ(t.runner->resumed, (std::vector<std::string>{"orc-1-dsp_a", "orc-1-dsp_b", "orc-1-dsp_c", "orc-1-dsp_e"}));
  EXPECT_TRUE(t.runner->reported.empty());

  states.clear();
  for (const auto& r : rows)
    states += std::string(states.empty() ? "" : ",") + R"({"dispatch":")" + r.dispatch +
              R"(","live":false,"ended":")" + r.ended + R"("})";
  t.daemon->answer("orch_dispatch_states", R"({"states":[)" + states + "]}");
  ox::tick(t.cx, t.g);
  // The second tick shows that a note is not repeated.
  ox::tick(t.cx, t.g);
  // An empty end word is noted as "gone"; dsp_c is left out for naming no tasks and dsp_d for
  // being a check.
  EXPECT_EQ(t.runner->reported, (std::vector<std::string>{"p1 done: t1 t2", "p1 failed: t3", "p1 gone: t5"}));
  const auto after = t.jobs();
  // Rows may already be removed, as the closing delay is 0, so a missing row is accepted and the
  // ones still there must be ended.
  for (const auto& r : rows)
    if (const auto* j = oj::of_dispatch(after, r.dispatch)) EXPECT_TRUE(j->is_ended()) << r.dispatch;
}

// The fake platform, but asking the service's stall watch; the stall
// notices it would mail are kept.
struct StallWatchedRunner : FakeRunner {
  // Added to the real clock for the stall check alone; now_ms keeps the fake's fixed time, so the
  // silence rules do not move with it.
  std::int64_t clock_shift_ms = 0;
  std::vector<std::string> notices;
  std::optional<ox::StallSign> stall_check(const oj::Job& job) override {
    return ox::stall_sign(job, rez::clock::now_unix_ms() + clock_shift_ms);
  }
  void report_stall(const oj::Job& job, const std::vector<std::string>& to, const std::string& text) override {
    for (const auto& r : to) notices.push_back(job.seat + " -> " + r + ": " + text);
  }
};

// Follows one seat from repeated calls to a block, on to quiet and unblocking, and to the end of
// its dispatch. The executor's stall_sign and the real stall watch are used, so the thresholds
// seen here are theirs.
TEST(ExecTick, ASeatTheStallWatchJudgesIsBlockedAndItsOrchestratorToldOnce) {
  Exec t;
  auto runner = std::make_shared<StallWatchedRunner>();
  t.cx.runner = runner;
  auto j = oj::Job{};
  j.orch = "orc_1";
  j.node = "n";
  j.title = "N";
  j.dispatch = "dsp_s";
  j.kind = "agent";
  j.seat = "orc-1-stall";
  j.state = "running";
  j.prompt_sent = true;
  oj::upsert(t.cx.jobs_path, j);
  runner->seats[j.seat] = ox::SeatReading{true, "working", runner->now, 0, false, false, std::nullopt};
  t.daemon->answer("orch_dispatch_states",
                   R"({"states":[{"dispatch":"dsp_s","live":true,"orchestrators":["orc-lead"]}]})");
  auto call = J(R"({"session_id":"s","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Bash",)"
                R"("tool_input":{"command":"npm test"}})");
  // The stall watch keeps its calls for the process, by seat name, so leftovers of another run
  // must go first.
  rez::stall_watch::forget(j.seat);
  // Heartbeats are left out because they come with ordinary supervision and would hide the block
  // and unblock actions.
  auto blocks = [&] {
    std::vector<std::string> out;
    for (const auto& [op, a] : t.daemon->calls)
      if (op == "orch_exec" && a.find("action")->as_string() != "heartbeat")
        out.push_back(a.find("action")->as_string() +
                      (a.find("reason") ? " " + a.find("reason")->as_string() : std::string()));
    return out;
  };
  // Four calls alike: the work goes on.
  for (int i = 0; i < 4; ++i) rez::stall_watch::record_hook(call, j.seat);
  ox::tick(t.cx, t.g);
  EXPECT_TRUE(blocks().empty());
  EXPECT_TRUE(runner->notices.empty());
  // The fifth: blocked with the watch's finding and the orchestrator told,
  // once however many ticks it lasts.
  rez::stall_watch::record_hook(call, j.seat);
  ox::tick(t.cx, t.g);
  ox::tick(t.cx, t.g);
  const std::string finding = "it made the same call 5 times in a row: Bash npm test";
  EXPECT_EQ(blocks(), std::vector<std::string>{"block stalled: " + finding});
  EXPECT_EQ(runner->notices, std::vector<std::string>{"orc-1-stall -> orc-lead: " + ox::stall_text(j, finding)});
  // The row keeps the word "looping" although the posted reason starts with "stalled".
  EXPECT_EQ(t.jobs().at(0).live.blocked, "looping");
  // Ten minutes on without a call the sign clears: unblocked.
  runner->clock_shift_ms = ox::kStallQuietMs + 60000;
  // The last call is now more than kStallQuietMs old, 60000 ms past the limit, so stall_sign
  // returns nothing.
  ox::tick(t.cx, t.g);
  EXPECT_EQ(blocks().back(), "unblock");
  EXPECT_FALSE(t.jobs().at(0).live.blocked);
  // The daemon lets the dispatch go: the seat's calls are dropped.
  t.daemon->answer("orch_dispatch_states", R"({"states":[{"dispatch":"dsp_s","live":false,"ended":"done"}]})");
  ox::tick(t.cx, t.g);
  EXPECT_FALSE(rez::stall_watch::snapshot(j.seat));
}

// c1 runs and fails on its exit code; c2 has a prompt that names no check and is given back
// without a run.
TEST(ExecTick, CheckNodesRunTheirCheckAndReportIt) {
  Exec t;
  t.daemon->answer("orch_get", R"({"workflow":{"nodes":[{"id":"c1","prompt":"lint and more"},{"id":"c2","prompt":"-x"}]}})");
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back("line " + std::to_string(i));
  t.runner->checks.push_back(ox::CheckRunResult{lines, "chk_1", 2});
  t.ready(R"([{"id":"c1","title":"C","kind":"check","worktree":"name:wt1"},{"id":"c2","title":"C2","kind":"check"}])");
  ox::tick(t.cx, t.g);
  ASSERT_EQ(t.runner->checked.size(), 1u);
  // The id is the first word of "lint and more", and "name:wt1" loses its prefix.
  EXPECT_EQ(t.runner->checked[0].check_id, "lint");
  EXPECT_EQ(t.runner->checked[0].worktree, "wt1");
  std::vector<std::string> seen;
  for (const auto& [op, a] : t.daemon->calls)
    if (op == "orch_exec") seen.push_back(json::write(a));
  ASSERT_EQ(seen.size(), 2u);
  // Exit code 2 gives the outcome "failure". The \n in this raw string is the JSON escape, not a
  // line break.
  EXPECT_NE(seen[0].find(R"("action":"complete","outcome":"failure","summary":"check lint exited 2 (run chk_1)\nline 0)"),
            std::string::npos);
  EXPECT_NE(seen[0].find("line 19\"}"), std::string::npos);
  EXPECT_NE(seen[1].find(R"("action":"release","failedStart":true,"reason":"a check node names the project check)"),
            std::string::npos);
  const auto jobs = t.jobs();
  EXPECT_EQ(jobs[0].ended, "failed");
}

// A row's fate depends on its kind, its state, and whether its seat still lives under the same
// session. The six rows cover a running check, the same session, a new session, no seat, a start
// cut before its brief, and a row already ended.
TEST(ExecRecovery, EachUnfinishedRowIsReattachedStartedAgainOrReleasedOnce) {
  Exec t;
  auto row = [&](std::string dispatch, std::string kind, std::string seat, std::string state, std::string preamble,
                 std::optional<std::string> session) {
    oj::Job j;
    j.orch = "orc_1";
    j.node = "n-" + dispatch;
    j.dispatch = std::move(dispatch);
    j.kind = std::move(kind);
    j.seat = std::move(seat);
    j.state = std::move(state);
    j.preamble = std::move(preamble);
    j.session = std::move(session);
    j.profile = "claude";
    // prompt_sent and two nudges are set on every row so that a reset can be told from a row left
    // as it was.
    j.prompt_sent = true;
    j.live.nudges = 2;
    oj::upsert(t.cx.jobs_path, j);
  };
  row("dsp_check", "check", "", "running", "", std::nullopt);
  row("dsp_same", "agent", "s-same", "running", "p", "sess-1");
  row("dsp_new", "agent", "s-new", "running", "p", "sess-old");
  row("dsp_gone", "agent", "s-gone", "running", "brief", std::nullopt);
  row("dsp_cut", "agent", "s-cut", "starting", "", std::nullopt);
  row("dsp_end", "agent", "s-end", "ended", "", std::nullopt);
  t.runner->seats["s-same"] = ox::SeatReading{true, "idle", 1, 0, false, false, "sess-1"};
  t.runner->seats["s-new"] = ox::SeatReading{true, "idle", 1, 0, false, true, "sess-2"};
  ox::recover_now(t.cx);
  auto jobs = t.jobs();
  auto of = [&](const char* d) { return *oj::of_dispatch(jobs, d); };
  EXPECT_EQ(of("dsp_check").ended, "released");
  EXPECT_EQ(of("dsp_same").live.nudges, 2u);  // re-attached as it was
  EXPECT_TRUE(of("dsp_same").prompt_sent);
  EXPECT_FALSE(of("dsp_new").prompt_sent);  // a new session gets its first prompt again
  EXPECT_EQ(of("dsp_new").live.nudges, 0u);
  EXPECT_EQ(of("dsp_gone").state, "running");  // started again
  ASSERT_EQ(t.runner->dispatched.size(), 1u);
  EXPECT_EQ(t.runner->dispatched[0].seat, "s-gone");
  EXPECT_EQ(of("dsp_cut").ended, "released");
  EXPECT_EQ(of("dsp_end").state, "ended");
  std::vector<std::string> reasons;
  for (const auto& [op, a] : t.daemon->calls)
    if (op == "orch_exec" && a.find("reason")) reasons.push_back(a.find("reason")->as_string());
  // Two releases carry a reason; actions without one, such as info, are filtered out above.
  EXPECT_EQ(reasons, (std::vector<std::string>{"the check was cut by a restart", "its start was cut by a restart"}));
  // Once per process.
  ox::recover(t.cx);
  const auto calls = t.daemon->calls.size();
  ox::recover(t.cx);
  // The count is taken after the first recover, so the second one is shown to make no call at all.
  EXPECT_EQ(t.daemon->calls.size(), calls);
}

// The edge and the router are started by the same pass but their keys live differently: the edge's
// stays taken once its verdict is delivered, the router's is free again after its decision.
TEST(ExecWork, EdgesAreJudgedByEvidenceAndRoutersDecidedOnceAtATime) {
  Exec t;
  t.daemon->answer("orch_edge_verdict", "{}");
  t.daemon->answer("orch_router_decided", "{}");
  // Exit code 3 means the check did not pass, and the clause says mustNot, so the clause is met.
  // The evidence shows three of the four lines.
  t.runner->checks.push_back(ox::CheckRunResult{{"a", "b", "c", "d"}, "chk_9", 3});
  // The files clause with a number for an id gets no entry in clauses, and the check clause names
  // no check, so "test" is run.
  const auto orch = J(R"({"id":"orc_1","project":"p1",)"
                      R"("edges":[{"edge":"e1","round":2,"source":{"worktree":"name:w","base":"abcd"},)"
                      R"("judgeRequest":"Is it done?","open":[{"kind":"files","id":7},{"kind":"check","id":"c","mustNot":true}]}],)"
                      R"("routers":[{"node":"r1","request":"Which way?"}]})");
  // Nothing frees the edge key but a verdict to try again: held work is not started twice.
  std::vector<std::function<void()>> held;
  // Holding the work back keeps both keys taken, which lets the second pass be tested while the
  // first is still under way.
  t.cx.spawn = [&](std::function<void()> job) { held.push_back(std::move(job)); };
  ox::subflow_step(t.cx, orch, t.g);
  ox::subflow_step(t.cx, orch, t.g);
  ASSERT_EQ(held.size(), 2u);
  for (auto& h : held) h();
  const auto* verdict = t.daemon->last("orch_edge_verdict");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(json::write(*verdict),
            R"({"id":"orc_1","edge":"e1","executorId":"kivd-local","files":["a.cpp"],"commits":["first"],)"
            R"("judged":{"text":"answer to Is it","by":"haiku"},)"
            R"("clauses":[{"id":"c","met":true,"evidence":"check test exited 3 (run chk_9): a | b | c","by":"check"}]})");
  EXPECT_EQ(t.runner->checked.at(0).worktree, "w");
  const auto* decided = t.daemon->last("orch_router_decided");
  ASSERT_TRUE(decided);
  EXPECT_EQ(json::write(*decided), R"({"id":"orc_1","node":"r1","executorId":"kivd-local","answerText":"answer to Which"})");
  // The router's key is free again; the delivered edge's is kept.
  held.clear();
  ox::subflow_step(t.cx, orch, t.g);
  EXPECT_EQ(held.size(), 1u);
  // A busy check sends nothing and lets a later pass judge the edge again.
  t.runner->checks.push_back(rez::fail("busy: check 'test' is already running as chk_1"));
  // True means the edge is to be tried again; the result queued above is the busy error.
  EXPECT_TRUE(ox::judge_edge(t.cx, "orc_1", "p1", orch.find("edges")->as_array()[0]));
}

// v1 and v2 differ in round, v2 and v2_later in time, and either difference makes a verdict news.
TEST(ExecWork, EachVerdictIsPassedOnOnceAndThoseFoundAtStartAreOldNews) {
  Exec t;
  const std::string v1 = R"({"edge":"e1","from":"a","to":"b","round":1,"at":"t1","verdict":"met","status":"passed","by":"check"})";
  const std::string v2 = R"({"edge":"e1","from":"a","to":"b","round":2,"at":"t2","verdict":"unmet","status":"pending",)"
                         R"("open":["tests"],"by":"judge"})";
  auto orch = [](const std::string& id, const std::string& verdicts) {
    return J(R"({"id":")" + id + R"(","project":"p1","verdicts":[)" + verdicts + "]}");
  };
  // Within the executor's first 30 s the verdicts an orchestration already
  // has are old news; a later one is passed on, and only once.
  ox::subflow_step(t.cx, orch("orc_1", v1), t.g);
  EXPECT_TRUE(t.runner->verdicts.empty());
  t.runner->now += 1000;
  // v1 was remembered in the quiet start, so of the two verdicts v2 alone is passed on; the repeat
  // passes on nothing.
  ox::subflow_step(t.cx, orch("orc_1", v1 + "," + v2), t.g);
  ox::subflow_step(t.cx, orch("orc_1", v1 + "," + v2), t.g);
  ASSERT_EQ(t.runner->verdicts.size(), 1u);
  // The edge is pending at round 2, so the notice announces round 2 + 1 = 3.
  EXPECT_EQ(t.runner->verdicts[0],
            "p1 orc_1: Verdict on orc_1 edge a \u2192 b (round 2): unmet, not met: tests; it repeats: round 3 begins with "
            "what was missing. Rez's checks and judge settled it (by judge): you do not evaluate it. Details: rez orch "
            "get orc_1");
  // An orchestration first seen after the quiet start has every verdict told,
  // each in its order; the same edge and round at another time is news again.
  t.runner->now += ox::kQuietVerdictsMs;
  const std::string v2_later = R"({"edge":"e1","from":"a","to":"b","round":2,"at":"t3","verdict":"met","status":"passed"})";
  ox::subflow_step(t.cx, orch("orc_2", v1 + "," + v2), t.g);
  ox::subflow_step(t.cx, orch("orc_1", v1 + "," + v2 + "," + v2_later), t.g);
  ASSERT_EQ(t.runner->verdicts.size(), 4u);
  EXPECT_TRUE(t.runner->verdicts[1].starts_with("p1 orc_2: Verdict on orc_2 edge a \u2192 b (round 1): met; the next node"));
  EXPECT_TRUE(t.runner->verdicts[2].starts_with("p1 orc_2: Verdict on orc_2 edge a \u2192 b (round 2)"));
  EXPECT_TRUE(t.runner->verdicts[3].starts_with("p1 orc_1: Verdict on orc_1 edge a \u2192 b (round 2): met; the next node"));
  // An orchestration with no verdicts tells nothing.
  ox::subflow_step(t.cx, J(R"({"id":"orc_3","project":"p1"})"), t.g);
  EXPECT_EQ(t.runner->verdicts.size(), 4u);
}

// A node's edge events: handed on once each, whichever list carries them;
// the first list of a node seen in the executor's first 30 s is the replay
// after a restart and is only remembered.
TEST(ExecWork, NewEdgeEventsAreHandedOnOnce) {
  Exec t;
  std::vector<std::string> handed;
  auto dispatch = [&](const std::string& node, const std::string& events) {
    ox::dispatch_new_edges(t.cx, node, J("[" + events + "]").as_array(),
                           [&](const json::Value& e) { handed.push_back(node + " " + json::write(e)); });
  };
  const std::string e1 = R"({"edge":"e1","round":1,"at":100})";
  const std::string e2 = R"({"edge":"e1","round":2,"at":200})";
  dispatch("n1", e1);  // replayed at start: remembered only
  EXPECT_TRUE(handed.empty());
  dispatch("n1", e1 + "," + e2);
  dispatch("n1", e2 + "," + e1);  // another list with the same events
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], "n1 " + e2);
  // A node first seen after the quiet start has every new event handed on,
  // in list order; missing and negative numbers count as 0.
  t.runner->now += ox::kQuietVerdictsMs;
  const std::string bare = R"({"edge":"e9"})";
  const std::string negative = R"({"edge":"e9","round":-3,"at":-1})";
  dispatch("n2", e2 + "," + e1 + "," + bare);
  dispatch("n2", negative);  // the key of `bare` again: "n2/e9/0/0"
  // One from n1 and three from n2; the negative event is a repeat of bare and adds nothing.
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_EQ(handed[1], "n2 " + e2);
  EXPECT_EQ(handed[2], "n2 " + e1);
  EXPECT_EQ(handed[3], "n2 " + bare);
  // The same edge event of another node is that node's own.
  dispatch("n1", R"({"edge":"e9"})");
  EXPECT_EQ(handed.size(), 5u);
}

// Each pending subflow round becomes its child orchestration, sent once
// per pass; what cannot be made is a note, and the round is tried again by
// a later pass.
TEST(ExecWork, SubflowRoundsBecomeChildOrchestrationsAndWhatFailsIsANote) {
  auto task = rez::loop_templates::builtin(std::string("task"));
  ASSERT_TRUE(task);
  // A copy of the builtin template with one clause added, so that one template yields a contract
  // member in the child request and the other does not.
  rez::loop_templates::Template with_contract = **task;
  with_contract.id = "bound";
  with_contract.contract.push_back(rez::loop_templates::Clause{"c1", "the tests pass", "check", std::string("test"), false});
  // One subflow round and what must come of it. An empty note means no note, an empty child means
  // no child is made, and an empty goal or warnings_first leaves that member unchecked.
  struct Case {
    const char* what;
    std::string subflow;
    std::string spawn_error;         // the daemon's refusal, empty: accepted
    bool held;                       // the round's key is taken already
    std::string note;                // empty: none
    std::vector<std::string> child;  // members of the child request, in order
    std::string title, goal, base, warnings_first;
    bool contract;
  };
  // 700 characters are longer than the 600 a note keeps, so the cut and the ellipsis are seen.
  const std::string long_error(700, 'e');
  // contract is the last member and is missing, not empty, when the template has none.
  const std::vector<std::string> all = {"id", "node", "executorId", "title", "goal", "nodes", "edges", "meta", "contract"};
  const std::vector<std::string> no_contract = {"id", "node", "executorId", "title", "goal", "nodes", "edges", "meta"};
  const Case cases[] = {
      {"no template named", R"({"node":"s1","round":2})", "", false,
       "s1: a subflow node names the loop template its rounds are made from (loopTemplate)", {}, "", "", "", "", false},
      {"a round made, in a named worktree", R"({"node":"s1","round":2,"loopTemplate":"bound","title":"Fix it","worktree":"name:w1"})",
       "", false, "", all, "Fix it: round 2", "Round 2 of the " + with_contract.label + " loop for \"Fix it\" in orc_1.",
       "p1@w1", "stage", true},
      {"a round of -1 is round 1, the node its title", R"({"node":"s2","round":-1,"loopTemplate":"task"})", "", false, "",
       no_contract, "s2: round 1", "Round 1 of the " + (*task)->label + " loop for \"s2\" in orc_1.", "p1@-", "stage", false},
      {"a round of 2.5 is round 1", R"({"node":"s2","round":2.5,"loopTemplate":"task","worktree":"w1"})", "", false, "",
       no_contract, "s2: round 1", "", "p1@-", "", false},
      {"no such template", R"({"node":"s3","loopTemplate":"nope"})", "", false,
       "s3: its child could not be made: loop template 'nope' is not there", {}, "", "", "", "", false},
      {"the spawn refused at length", R"({"node":"s4","loopTemplate":"task"})", long_error, false,
       "s4: " + ("its child could not be made: the agent daemon refused it (400): " + long_error).substr(0, 600) + "\u2026", {}, "", "", "", "", false},
      {"a round being made already", R"({"node":"s5","loopTemplate":"task"})", "", true, "", {}, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture for each case, so keys, notes and recorded calls do not carry over.
    Exec t;
    t.runner->templates = {{"task", *task}, {"bound", std::make_shared<const rez::loop_templates::Template>(with_contract)}};
    if (c.spawn_error.empty()) t.daemon->answer("orch_subflow_spawn", "{}");
    else t.daemon->fail("orch_subflow_spawn", refused(400, c.spawn_error));
    const auto orch = J(R"({"id":"orc_1","project":"p1","subflows":[)" + c.subflow + "]}");
    const std::string node = J(c.subflow).find("node")->as_string();
    // The round is absent in the held case and counts as 1, which gives the last part of the key.
    if (c.held) ASSERT_TRUE(t.cx.take_key("sub/orc_1/" + node + "/1"));
    std::vector<ox::WaitingEntry> notes;
    ox::subflow_step(t.cx, orch, t.g, &notes);
    std::vector<std::string> said;
    for (const auto& n : notes) said.push_back(n.node.value_or("") + ": " + n.reason);
    EXPECT_EQ(said, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    const json::Value* sent = t.daemon->last("orch_subflow_spawn");
    if (c.child.empty()) {
      // A refused spawn was still sent; in the other cases without a child nothing may reach the
      // daemon.
      if (!c.spawn_error.empty()) EXPECT_TRUE(sent);
      else EXPECT_FALSE(sent);
    } else {
      ASSERT_TRUE(sent);
      std::vector<std::string> keys;
      for (const auto& [k, v] : sent->as_object()) keys.push_back(k);
      EXPECT_EQ(keys, c.child);
      EXPECT_EQ(sent->find("id")->as_string(), "orc_1");
      EXPECT_EQ(sent->find("executorId")->as_string(), "kivd-local");
      EXPECT_EQ(sent->find("title")->as_string(), c.title);
      if (!c.goal.empty()) EXPECT_EQ(sent->find("goal")->as_string(), c.goal);
      EXPECT_FALSE(sent->find("nodes")->as_array().empty());
      EXPECT_TRUE(sent->find("edges")->as_array().empty());
      const json::Value& meta = *sent->find("meta");
      EXPECT_EQ(meta.find("loopTemplate")->as_string(), J(c.subflow).find("loopTemplate")->as_string());
      ASSERT_TRUE(meta.find("base"));
      EXPECT_EQ(meta.find("base")->as_string(), "abc123");
      ASSERT_FALSE(t.runner->heads.empty());
      // "name:w1" asks for the head of w1; a bare "w1" is not a named worktree, so the project's
      // own head is asked for.
      EXPECT_EQ(t.runner->heads.back(), c.base);
      if (!c.warnings_first.empty()) {
        ASSERT_FALSE(meta.find("warnings")->as_array().empty());
        EXPECT_TRUE(meta.find("warnings")->as_array()[0].as_string().starts_with(c.warnings_first));
      }
      if (c.contract) EXPECT_EQ(json::write(*sent->find("contract")),
                                R"([{"id":"c1","text":"the tests pass","kind":"check","ref":"test"}])");
    }
    // The key is free again after the pass (held by the test in the last case).
    EXPECT_EQ(t.cx.take_key("sub/orc_1/" + node + "/" + (c.subflow.find("\"round\":2,") != std::string::npos ? "2" : "1")),
              !c.held);
  }
}

}  // namespace
