// The engine on a real projects root: a real repository with its run file,
// the machine database's ledger, real sh scripts, the clock given.
#include "automations/engine/engine.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "automations/schedule/schedule.hpp"
#include "automations/script_action/script.hpp"
#include "base/json/parse.hpp"
#include "base/time/time.hpp"
#include "base/testing/testing.hpp"

namespace rez::automation_engine {
namespace {

using ledger::RunStatus;

// Each test builds its own projects root, repository, store and engine here. `engine` stays null
// when opening fails, so a test must assert it before use. The clock function given to the engine
// captures `this`, so a Root must stay where it was built for as long as its engine may read the
// time.
struct Root {
  testing::TempDir dir;
  automations::Store store;
  std::shared_ptr<AutomationEngine> engine;
  // Milliseconds since the Unix epoch, here 2027-01-15T08:00:00Z. Time stands still unless a test
  // assigns to it; the schedule tests move it back to early January first.
  std::int64_t clock = 1'800'000'000'000;
  Root() {
    const auto repo = dir / "root/p1/repo";
    std::filesystem::create_directories(repo);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    // The tests name these as `custom:.:<id>`. `hello` prints what the engine hands over through
    // the environment, `boom` leaves one line and exit code 3, and `slow` keeps two processes
    // alive, one in the background, so that a cancel has to reach more than the shell.
    testing::write_file(repo / ".rez/run.json",
                        R"({"scripts":[{"id":"hello","command":"echo id=$REZ_AUTOMATION_ID p=$REZ_PARAM_WHO"},)"
                        R"({"id":"boom","command":"echo boom; exit 3"},)"
                        R"({"id":"slow","command":"sleep 331 & sleep 332"}]})");
    store = automations::approved_store(dir / "root");
    // Both paths are set before the store goes to the engine, and both lie in the temporary
    // directory, apart from the projects root.
    store.machine_folder = dir / "config/automations";
    store.approvals = dir / "config/automations-approved.json";
    // A run whose action kind is not registered is skipped as unavailable, as the n8n case below
    // shows, so this has to come before any script run.
    script_action::register_action();
    schedule::register_check();
    // The function reads `clock` at each call, so assigning to `r.clock` moves the engine's time
    // without opening it again.
    auto e = AutomationEngine::open(Options{dir / "root", store, [this] { return clock; }});
    EXPECT_TRUE(e) << (e ? "" : e.error().message);
    if (e) engine = *e;
  }
  // A script action runs `script`; any other kind names the workflow `w`.
  automations::AutomationEntry make(std::string_view script, std::string_view action_kind = "script") {
    // The script name is pasted into the JSON without escaping, so it must hold no quote or
    // backslash. For kinds other than script the argument is ignored, which is why the n8n case
    // can pass "x".
    const std::string member = action_kind == "script" ? R"("script":")" + std::string(script) + "\"" : R"("workflowId":"w")";
    auto made = automations::write_new(
        store,
        *json::parse(R"({"name":"N","scope":{"project":"p1"},"trigger":{"kind":"manual"},"action":{"kind":")" +
                     std::string(action_kind) + R"(",)" + member + "}}"),
        {});
    EXPECT_TRUE(made) << (made ? "" : automations::error_text(made.error()));
    return *made;
  }
  // Waits for the whole engine to go idle, not for this one run, for up to 200 times 50 ms, about
  // ten seconds. After that it returns the row as it stands, so a run that hangs shows up as a
  // wrong status in the caller. The run id must exist in the ledger.
  ledger::RunRow ended(const std::string& run_id) {
    for (int i = 0; i < 200 && !engine->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return **ledger::get(*engine->db(), run_id);
  }
};

TEST(AutomationEngine, RunsAreCarriedOutAndRecorded) {
  Root r;
  ASSERT_TRUE(r.engine);
  const auto hello = r.make("custom:.:hello");
  // The parameter `who` reaches the script as REZ_PARAM_WHO, so the one line it prints ends in
  // `p=ada`.
  auto run = r.engine->start_run(hello, RunRequest{.by = "window", .params = *json::parse(R"({"who":"ada"})")});
  ASSERT_TRUE(run) << run.error().sentence;
  // The row returned by start_run is the state at the start; how the run ended has to be read from
  // the ledger afterwards, which is what `ended` does.
  EXPECT_EQ(run->status, RunStatus::Running);
  const auto done = r.ended(run->id);
  EXPECT_EQ(done.status, RunStatus::Succeeded);
  EXPECT_EQ(done.evidence, (std::vector<std::string>{"id=" + hello.id + " p=ada"}));
  EXPECT_EQ(done.trigger_by, "window");

  const auto boom = r.engine->start_run(r.make("custom:.:boom"), RunRequest{});
  ASSERT_TRUE(boom);
  const auto failed = r.ended(boom->id);
  EXPECT_EQ(failed.status, RunStatus::Failed);
  EXPECT_EQ(failed.error, "script custom:.:boom exited with code 3");

  // A pre-check that does not pass skips the run with its sentence and lines.
  auto guarded = automations::write_new(
      r.store,
      *json::parse(R"({"name":"G","scope":{"project":"p1"},"trigger":{"kind":"manual"},)"
                   R"("guard":{"precheck":{"script":"custom:.:boom"}},"action":{"kind":"script","script":"custom:.:hello"}})"),
      {});
  ASSERT_TRUE(guarded);
  // A failing pre-check is not an error of start_run: the call succeeds with a run, and the skip
  // is found in its row once the engine is idle.
  const auto pre = r.engine->start_run(*guarded, RunRequest{});
  ASSERT_TRUE(pre);
  const auto skipped = r.ended(pre->id);
  EXPECT_EQ(skipped.status, RunStatus::Skipped);
  EXPECT_EQ(skipped.reason, ledger::SkipReason::Precheck);
  EXPECT_EQ(skipped.summary, "the pre-check script custom:.:boom exited 3");
  // The evidence is the pre-check's own output. A line beginning with `id=` would mean that the
  // hello action had run in spite of the guard.
  EXPECT_EQ(skipped.evidence, (std::vector<std::string>{"boom"}));

  // A kind no action registers is skipped with its sentence.
  const auto n8n = r.engine->start_run(r.make("x", "n8n"), RunRequest{});
  ASSERT_TRUE(n8n);
  // Checked on the returned row without waiting: with no action for the kind, the run is already
  // skipped when start_run returns.
  EXPECT_EQ(n8n->status, RunStatus::Skipped);
  EXPECT_EQ(n8n->reason, ledger::SkipReason::Unavailable);
  EXPECT_EQ(n8n->summary, "no action of kind n8n is built in this version");
}

TEST(AutomationEngine, ARunGoingSkipsTheNextAndACancelStopsIt) {
  Root r;
  ASSERT_TRUE(r.engine);
  const auto slow = r.make("custom:.:slow");
  auto first = r.engine->start_run(slow, RunRequest{});
  ASSERT_TRUE(first);
  // The first run is still sleeping, so this start is recorded as a run of its own with the reason
  // Concurrency and is neither refused with an error nor queued.
  auto second = r.engine->start_run(slow, RunRequest{});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, RunStatus::Skipped);
  EXPECT_EQ(second->reason, ledger::SkipReason::Concurrency);
  // Gives the shell time to start both sleeps. A cancel before that would leave the process check
  // below with little to prove.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto cancelled = r.engine->cancel(slow.id);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->status, RunStatus::Cancelled);
  // The pattern matches `sleep 331` and `sleep 332`, but not the command line that carries the
  // pattern itself, where the brackets stand literally. pgrep exits with 1 when nothing matches.
  EXPECT_EQ(testing::run_shell("pgrep -f '[s]leep 33[12]'").code, 1) << "no process of the script's group is left";
  // A cancel with nothing going is a success that holds no run, so the result and the value inside
  // it are checked apart.
  auto none = r.engine->cancel(slow.id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(AutomationEngine, TheFirstTickMarksWhatAStopLeftGoingAndEveryTickBeats) {
  Root r;
  ASSERT_TRUE(r.engine);
  // The rows go straight into the ledger, so no work stands behind them, just as after a stop. The
  // finished row is there to show that the first tick leaves it alone.
  for (RunStatus s : {RunStatus::Running, RunStatus::Running, RunStatus::Queued, RunStatus::Succeeded}) {
    ledger::NewRun n;
    n.automation_id = "auto_left001";
    n.automation_name = "Left";
    n.trigger_kind = "manual";
    n.trigger_by = "window";
    n.status = s;
    ASSERT_TRUE(ledger::insert(*r.engine->db(), n));
  }
  // No value before the first tick; opening the engine alone does not count as a beat.
  EXPECT_FALSE(r.engine->heartbeat());
  r.engine->tick();
  auto page = ledger::page(*r.engine->db(), ledger::RunQuery{.automation = "auto_left001"});
  ASSERT_TRUE(page);
  std::vector<std::string> seen;
  for (const auto& row : page->runs) {
    seen.push_back(std::string(ledger::status_name(row.status)));
    if (row.status == RunStatus::Interrupted) EXPECT_EQ(row.summary, std::string(kInterrupted));
  }
  // The page lists the newest row first, so the Succeeded row, inserted last, leads. The Queued
  // row is interrupted like the two Running ones.
  EXPECT_EQ(seen, (std::vector<std::string>{"succeeded", "interrupted", "interrupted", "interrupted"}));
  EXPECT_EQ(r.engine->heartbeat(), r.clock);
  r.clock += 5000;
  r.engine->tick();
  EXPECT_EQ(r.engine->heartbeat(), r.clock);
}

// An action whose work goes on elsewhere (under the kind "workflow", which
// this test program registers nowhere else): its start leaves the run pending
// with a link, and each poll answers what the test put in `next`.
struct ElsewhereAction final : automations::AutomationAction {
  // Guards the three lists and `next`, which the test reads and changes while the engine may be
  // calling in.
  std::mutex mu;
  std::vector<std::string> polled, stopped, actions;
  std::optional<automations::ActionOutcome> next;
  std::string name() const override { return "workflow"; }
  std::vector<std::string> validate(const json::Value&) const override { return {}; }
  automations::ActionOutcome start(const automations::ActionRun& run) override {
    {
      std::lock_guard lk(mu);
      actions.push_back(json::write(run.action));
    }
    // The link is what a later poll or cancel gets back: its ref `j1` is all that these methods
    // use to name the work.
    return {automations::ActionOutcome::Kind::Pending, "set going", {}, {}, {{"job", "j1", "job j1"}}, false, false};
  }
  // The call is recorded before it is answered, so a grown count proves that a poll arrived.
  // `next` is not used up: once set, it answers every later poll until the test resets it.
  automations::ActionOutcome poll(const automations::ActionRun& run, const automations::Link& link) override {
    std::lock_guard lk(mu);
    polled.push_back(run.run_id + " " + link.ref);
    actions.push_back(json::write(run.action));
    if (next) return *next;
    return {automations::ActionOutcome::Kind::Pending, "still going", {}, {}, {}, false, false};
  }
  // Nothing runs in this process, so there is nothing to stop here; the work elsewhere is stopped
  // through cancel_pending.
  void cancel(std::string_view) override {}
  std::optional<std::string> cancel_pending(const automations::ActionRun&, const automations::Link& link) override {
    std::lock_guard lk(mu);
    stopped.push_back(link.ref);
    return std::nullopt;
  }
  std::size_t polls() {
    std::lock_guard lk(mu);
    return polled.size();
  }
};

// Unlike Root::ended this ticks on each pass, because pending runs are polled by the ticks. The
// row is read before `done` is asked, so a condition on the action's counters may come true with a
// row read a moment earlier. After 200 passes it returns the latest row whether or not the
// condition held, so callers must check what they rely on.
ledger::RunRow waited_for(Root& r, const std::string& run_id, const std::function<bool(const ledger::RunRow&)>& done) {
  for (int i = 0; i < 200; ++i) {
    r.engine->tick();
    auto row = **ledger::get(*r.engine->db(), run_id);
    if (done(row)) return row;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return **ledger::get(*r.engine->db(), run_id);
}

TEST(AutomationEngine, PendingRunsAreFollowedByTheTicksAndAfterARestart) {
  // The test keeps its own pointer to the registered action, to steer its answers and read its
  // calls. The same object serves both engines below.
  auto action = std::make_shared<ElsewhereAction>();
  automations::register_action(action);
  Root r;
  ASSERT_TRUE(r.engine);
  // The kind reads the action object built again from its record: `kind`
  // first, the settings in their order, null members left out.
  auto made = automations::write_new(
      r.store,
      *json::parse(R"({"name":"N","scope":{"project":"p1"},"trigger":{"kind":"manual"},)"
                   R"("action":{"workflowId":"w","goal":null,"kind":"workflow"}})"),
      {});
  ASSERT_TRUE(made) << automations::error_text(made.error());
  const auto entry = *made;
  auto run = r.engine->start_run(entry, RunRequest{});
  ASSERT_TRUE(run) << run.error().sentence;
  auto pending = waited_for(r, run->id, [&](const ledger::RunRow&) { return action->polls() > 0; });
  // A pending run has no status of its own in the ledger: it stays Running and is told apart by
  // its links.
  EXPECT_EQ(pending.status, RunStatus::Running);
  EXPECT_EQ(pending.links, (std::vector<ledger::RunLink>{{"job", "j1", "job j1"}}));
  {
    std::lock_guard lk(action->mu);
    action->next = automations::ActionOutcome{automations::ActionOutcome::Kind::Done, "the job ended badly", {}, {"x"},
                                              {{"job", "j1", "job j1"}}, false, false};
    // Done says only that the work is over. This flag makes the run Failed, with the outcome's
    // summary and evidence taken into the row.
    action->next->failed = true;
  }
  auto ended = waited_for(r, run->id, [](const ledger::RunRow& row) { return ledger::finished(row.status); });
  EXPECT_EQ(ended.status, RunStatus::Failed);
  EXPECT_EQ(ended.summary, "the job ended badly");
  EXPECT_EQ(ended.evidence, (std::vector<std::string>{"x"}));

  // A pending run a stop left is followed again by the next engine; one
  // without a link is interrupted; a cancel stops the work elsewhere.
  {
    std::lock_guard lk(action->mu);
    // Without the reset, the first poll of the next run would end it at once with the old failure.
    action->next.reset();
  }
  // The count so far is the mark to pass, so the polls of the first run cannot satisfy the wait
  // for the second.
  const std::size_t earlier = action->polls();
  auto again = r.engine->start_run(entry, RunRequest{});
  ASSERT_TRUE(again);
  auto left = waited_for(r, again->id, [&](const ledger::RunRow& row) { return !row.links.empty() && action->polls() > earlier; });
  ASSERT_FALSE(left.links.empty());
  // A Running row without a link, as a stop leaves a run that had nothing recorded to follow. It
  // is added while the old engine is past its first tick, so it is left for the next engine to
  // find.
  ledger::NewRun bare;
  bare.automation_id = entry.id;
  bare.automation_name = "N";
  bare.trigger_kind = "manual";
  bare.trigger_by = "window";
  bare.status = RunStatus::Running;
  auto orphan = ledger::insert(*r.engine->db(), bare);
  ASSERT_TRUE(orphan && *orphan);
  // The run is left in the ledger as Running with its link, and the engine opened next has to pick
  // it up from that row.
  r.engine.reset();
  automations::clear_engine();
  auto reopened = AutomationEngine::open(Options{r.dir / "root", r.store, [&r] { return r.clock; }});
  ASSERT_TRUE(reopened);
  r.engine = *reopened;
  // Taken after the reopening, so that only a poll made since then ends the wait.
  const std::size_t before = action->polls();
  auto followed = waited_for(r, again->id, [&](const ledger::RunRow&) { return action->polls() > before; });
  EXPECT_EQ(followed.status, RunStatus::Running);
  {
    std::lock_guard lk(action->mu);
    ASSERT_FALSE(action->actions.empty());
    // Covers the start and the polls before and after the reopening: each must get the same text,
    // with `goal` dropped and `kind` moved to the front, however the document was written.
    for (const auto& a : action->actions) EXPECT_EQ(a, R"({"kind":"workflow","workflowId":"w"})");
  }
  EXPECT_EQ((**ledger::get(*r.engine->db(), (*orphan)->id)).status, RunStatus::Interrupted);
  // Cancel takes the automation's id, not a run's. The orphan is already interrupted, so the
  // followed run is the only one it can mean.
  auto cancelled = r.engine->cancel(entry.id);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->status, RunStatus::Cancelled);
  std::lock_guard lk(action->mu);
  // Exactly one entry: the run that had ended by itself is not stopped again, and the orphan had
  // no link to stop.
  EXPECT_EQ(action->stopped, (std::vector<std::string>{"j1"}));
}

// A service stopped for ten minutes under an every-minute schedule: one
// missed row, one catch-up run, the newest minute's own run, and nothing
// missed again on the ticks after.
TEST(AutomationEngine, TimeTheServiceWasDownIsMissedOnceWithOneCatchUp) {
  Root r;
  ASSERT_TRUE(r.engine);
  auto made = automations::write_new(
      r.store,
      *json::parse(R"({"name":"Minutely","scope":{"project":"p1"},"trigger":{"kind":"schedule","cron":"* * * * *",)"
                   R"("timezone":"UTC","missed":"run_once","graceMinutes":30},"action":{"kind":"script","script":"custom:.:hello"}})"),
      {});
  ASSERT_TRUE(made) << automations::error_text(made.error());
  // Its times an hour old, as a file written long ago.
  const std::string hour_ago = "2027-01-02T10:00:00.000Z";
  std::string text = testing::read_file(made->path);
  // Each key is searched with its opening quote, so `at` is the first character of the value. A
  // time in this form is 24 characters long, and replacing exactly that many leaves the rest of
  // the file as it was.
  for (const char* key : {"\"createdAt\": \"", "\"updatedAt\": \""}) {
    const auto at = text.find(key) + std::string(key).size();
    text.replace(at, 24, hour_ago);
  }
  testing::write_file(made->path, text);
  // The edit by hand must not leave the document held, as the counts below rely on its schedule
  // firing.
  ASSERT_FALSE(automations::find_by_id(r.store, made->id)->held);

  r.clock = *time::parse_rfc3339("2027-01-02T10:50:30Z");
  r.engine->tick();  // the heartbeat of the run before the stop; its first tick fires nothing
  for (int i = 0; i < 200 && !r.engine->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The new engine works on the same ledger, where the last beat stands at 10:50:30. That beat is
  // how it can tell how long nothing was running.
  auto later = AutomationEngine::open(Options{r.dir / "root", r.store, [&r] { return r.clock; }});
  ASSERT_TRUE(later);
  r.engine = *later;
  // Between 10:50:30 and 11:00:30 ten minutes come due, 10:51 to 11:00. The newest, 11:00, gets
  // its own run, which leaves the nine from 10:51 to 10:59 as missed.
  r.clock = *time::parse_rfc3339("2027-01-02T11:00:30Z");
  r.engine->tick();
  for (int i = 0; i < 200 && !r.engine->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Now 11:00:35, still within the same minute, so this tick must add no row.
  r.clock += 5000;
  r.engine->tick();
  for (int i = 0; i < 200 && !r.engine->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The limit is well above the three rows expected, so a repeated miss or catch-up would be
  // counted and not cut off.
  auto page = ledger::page(*r.engine->db(), ledger::RunQuery{.automation = made->id, .limit = 100});
  ASSERT_TRUE(page);
  int missed = 0, catch_up = 0, slots = 0;
  for (const auto& row : page->runs) {
    // The order of the tests matters: the missed row is known by its reason, the catch-up run by
    // `catchUp` in its payload, and whatever remains counts as an ordinary run of the schedule.
    if (row.reason == ledger::SkipReason::Missed) {
      ++missed;
      EXPECT_EQ(row.summary, "REZ was not running for 9 runs, from 2027-01-02T10:51:00.000Z to "
                             "2027-01-02T10:59:00.000Z. One catch-up run follows.");
    } else if (row.payload && row.payload->find("catchUp")) {
      ++catch_up;
      EXPECT_EQ(row.trigger_by, "schedule");
      EXPECT_EQ(row.status, RunStatus::Succeeded) << row.error.value_or("");
    } else {
      ++slots;
    }
  }
  EXPECT_EQ(missed, 1);
  EXPECT_EQ(catch_up, 1);
  EXPECT_EQ(slots, 1) << "11:00, the minute that came due after the start";
}

// A schedule's fire outside its active hours is skipped with the window.
// A cooldown longer than a day holds past the day's count of starts, and
// the starts a restart lets go never take the last one with them.
TEST(AutomationEngine, ACooldownOfDaysHoldsUntilItEnds) {
  Root r;
  ASSERT_TRUE(r.engine);
  auto made = automations::write_new(
      r.store,
      *json::parse(R"({"name":"Slow","scope":{"project":"p1"},"trigger":{"kind":"manual"},)"
                   R"("guard":{"cooldownSec":172800},"action":{"kind":"script","script":"custom:.:hello"}})"),
      {});
  ASSERT_TRUE(made) << automations::error_text(made.error());
  const auto first = r.engine->start_run(*made, RunRequest{});
  ASSERT_TRUE(first) << first.error().sentence;
  EXPECT_EQ(r.ended(first->id).status, RunStatus::Succeeded);
  // 172800 seconds are 48 hours. The steps try inside the first day, past a day, one hour before
  // the end and one hour after it.
  const struct {
    std::int64_t after_hours;
    bool admitted;
  } steps[] = {{1, false}, {30, false}, {47, false}, {49, true}};
  // The hours count from the first start and not from the step before. The skipped tries must not
  // renew the cooldown: if the one at 47 hours did, the start at 49 would be refused too.
  const std::int64_t started = r.clock;
  for (const auto& step : steps) {
    r.clock = started + step.after_hours * 3'600'000;
    // A restart in between lets old starts go, never the last one.
    if (step.after_hours == 30) {
      auto again = AutomationEngine::open(Options{r.dir / "root", r.store, [&r] { return r.clock; }});
      ASSERT_TRUE(again) << again.error().message;
      r.engine = *again;
      // The reopened engine's first tick runs before the next start is tried, so whatever it lets
      // go is gone by the time the cooldown is checked.
      r.engine->tick();
    }
    const auto run = r.engine->start_run(*made, RunRequest{});
    ASSERT_TRUE(run) << run.error().sentence;
    if (step.admitted) {
      EXPECT_EQ(r.ended(run->id).status, RunStatus::Succeeded) << step.after_hours;
    } else {
      EXPECT_EQ(run->status, RunStatus::Skipped) << step.after_hours;
      EXPECT_EQ(run->reason, ledger::SkipReason::Cooldown) << step.after_hours;
    }
  }
}

TEST(AutomationEngine, AFireOutsideItsActiveHoursIsSkipped) {
  Root r;
  ASSERT_TRUE(r.engine);
  auto made = automations::write_new(
      r.store,
      *json::parse(R"({"name":"Mornings","scope":{"project":"p1"},"trigger":{"kind":"schedule","cron":"* * * * *",)"
                   R"("timezone":"Europe/Berlin","activeHours":{"from":"09:00","to":"10:00","days":["mon","tue"]}},)"
                   R"("action":{"kind":"script","script":"custom:.:hello"}})"),
      {});
  ASSERT_TRUE(made) << automations::error_text(made.error());
  // Its times before the test's clock, whatever the real one says: a
  // schedule fires nothing from before it was made.
  std::string text = testing::read_file(made->path);
  for (const char* key : {"\"createdAt\": \"", "\"updatedAt\": \""}) {
    const auto at = text.find(key) + std::string(key).size();
    text.replace(at, 24, "2027-01-04T09:00:00.000Z");
  }
  testing::write_file(made->path, text);
  // Berlin is one hour ahead of UTC in January. The first tick, on a fresh engine, fires nothing
  // and only sets the point to count from.
  r.clock = *time::parse_rfc3339("2027-01-04T10:59:30Z");  // a Monday, 11:59 in Berlin
  r.engine->tick();
  // Now 11:00:30 UTC, so the 11:00 slot is due, which is 12:00 in Berlin. Monday is among the
  // days, so it is the hour alone that puts the fire outside the window.
  r.clock += 60'000;
  r.engine->tick();
  for (int i = 0; i < 200 && !r.engine->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The skipped fire still leaves a row, so the ledger tells why nothing ran.
  auto last = ledger::latest(*r.engine->db(), made->id);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->status, RunStatus::Skipped);
  EXPECT_EQ((*last)->reason, ledger::SkipReason::InactiveHours);
  EXPECT_EQ((*last)->summary, "outside the active hours (09:00 to 10:00 on mon, tue)");
}

}  // namespace
}  // namespace rez::automation_engine

namespace rez::automation_engine {
namespace {

// Failures in a row: at the threshold the owner is asked once between two
// successes (the question's key names the last success), or, with
// autoPause, the automation switches itself off without asking.
TEST(AutomationEngine, FailuresInARowAskOnceOrPauseByThemselves) {
  // The list is filled by the `ask` function below through a reference, so those functions must be
  // taken out again before the test ends.
  std::vector<std::pair<std::string, InboxQuestion>> asked;
  set_inbox({.ask = [&](const fs::path&, std::string_view project, const InboxQuestion& q) -> Result<InboxAsked> {
               asked.emplace_back(std::string(project), q);
               return InboxAsked{"q" + std::to_string(asked.size()), false, q.key};
             },
             .read = [](const fs::path&, std::string_view, std::string_view) -> Result<InboxAnswer> {
               // Each read says the question is still open, so no answer is carried out during the
               // test and the automation keeps running and failing.
               return InboxAnswer{"open", {}, {}, {}};
             },
             .asked = {}});
  Root r;
  ASSERT_TRUE(r.engine);
  const auto boom = r.make("custom:.:boom");
  std::string last;
  // This document sets no failureStreak, so the built-in threshold of three applies: the third
  // failure asks, and its run id, kept at `i == 2`, is the one named in the body. The fourth shows
  // that the question is not repeated.
  for (int i = 0; i < 4; ++i) {
    auto run = r.engine->start_run(boom, RunRequest{});
    ASSERT_TRUE(run) << run.error().sentence;
    EXPECT_EQ(r.ended(run->id).status, RunStatus::Failed);
    if (i == 2) last = run->id;
  }
  ASSERT_EQ(asked.size(), 1u) << "the fourth failure asks nothing more";
  EXPECT_EQ(asked[0].first, "p1");
  const InboxQuestion& q = asked[0].second;
  EXPECT_EQ(q.title, "Pause \"N\"? It has failed 3 times in a row.");
  // The key ends in `never` because this automation has had no success yet. While that part stays
  // the same, so does the key, which ties further failures to the one question.
  EXPECT_EQ(q.key, "automation-streak:" + boom.id + ":never");
  EXPECT_EQ(q.body, "The last failure: script custom:.:boom exited with code 3\n\nThe runs are in Automations (" + boom.id +
                        " / run " + last + ").");
  EXPECT_EQ(q.options, (std::vector<std::pair<std::string, std::string>>{{"pause", "Pause it"}, {"keep", "Keep running"}}));
  EXPECT_EQ(q.details.size(), 2u);

  auto self = automations::write_new(
      r.store,
      *json::parse(R"({"name":"Self","scope":{"project":"p1"},"trigger":{"kind":"manual"},)"
                   R"("guard":{"autoPause":true,"failureStreak":2},"action":{"kind":"script","script":"custom:.:boom"}})"),
      {});
  ASSERT_TRUE(self) << automations::error_text(self.error());
  // Two failures reach this document's own threshold of 2.
  for (int i = 0; i < 2; ++i) {
    auto run = r.engine->start_run(*self, RunRequest{});
    ASSERT_TRUE(run) << run.error().sentence;
    r.ended(run->id);
  }
  EXPECT_EQ(asked.size(), 1u) << "autoPause asks nobody";
  // Read again from the store, because `self` holds the document as it was first written, before
  // the engine switched it off.
  const auto now = automations::find_by_id(r.store, self->id);
  ASSERT_TRUE(now && now->document);
  EXPECT_EQ(json::write(*now->document->find("enabled")), "false");
  set_inbox({});
}

}  // namespace
}  // namespace rez::automation_engine

namespace rez::automation_engine {
namespace {

// The projects' Inboxes as the question store above keeps them, in memory.
struct Inboxes {
  struct Q {
    // `source` holds the key the question was asked with, which is how a card is traced back to
    // its automation.
    std::string project, id, status = "open", source, title;
    std::vector<std::string> options;
    // Set by an answer and taken back by clear_decision, apart from the status, so a test can see
    // that a stale approval was withdrawn and not only dismissed.
    bool decision = false;
    InboxAsker asker;
  };
  std::mutex mu;
  std::vector<Q> qs;
  // Logs each ask, also those that `intercept` or an equal open question answers and that add
  // nothing to `qs`.
  std::vector<std::string> asked_titles;
  // An answer the Inbox gives before looking at what it lists (an equal
  // question it holds elsewhere).
  std::function<std::optional<InboxAsked>(const InboxQuestion&)> intercept;
  // Takes no lock: the caller must hold `mu`, and locking here again would deadlock, since a
  // std::mutex is not recursive. The pointer holds only until `qs` grows.
  Q* find(std::string_view project, std::string_view id) {
    for (auto& q : qs)
      if (q.project == project && q.id == id) return &q;
    return nullptr;
  }
  void install() {
    set_inbox(
        {.ask = [this](const fs::path&, std::string_view project, const InboxQuestion& q) -> Result<InboxAsked> {
           std::lock_guard lk(mu);
           asked_titles.push_back(q.title);
           // Called with `mu` held, so an intercept must not use the methods that lock it.
           if (intercept)
             if (auto held = intercept(q)) return *held;
           // An equal open question of the same asker is the one there is.
           for (const auto& o : qs)
             if (o.project == project && (o.status == "open" || o.status == "deferred") && o.title == q.title &&
                 o.asker.actor == q.asker.actor && o.asker.agent == q.asker.agent)
               return InboxAsked{o.id, true, o.source};
           // Questions are never erased, so the size gives ids without repeats: the first is q1,
           // the second q2, across all projects.
           qs.push_back({std::string(project), "q" + std::to_string(qs.size() + 1), "open", q.key, q.title, {}, false,
                         q.asker});
           return InboxAsked{qs.back().id, false, q.key};
         },
         .read = [this](const fs::path&, std::string_view project, std::string_view id) -> Result<InboxAnswer> {
           std::lock_guard lk(mu);
           const Q* q = find(project, id);
           if (!q) return fail("no such question: " + std::string(id));
           return InboxAnswer{q->status, q->options, "2027-01-01T00:00:00Z", "human", q->source, q->asker};
         },
         .asked = {},
         .list = [this](const fs::path&, std::string_view project) -> Result<std::vector<InboxItem>> {
           std::lock_guard lk(mu);
           std::vector<InboxItem> out;
           for (const auto& q : qs)
             if (q.project == project) out.push_back({q.id, q.status, q.source, q.title});
           return out;
         },
         .set_status = [this](const fs::path&, std::string_view project, std::string_view id,
                              std::string_view status) -> Result<void> {
           std::lock_guard lk(mu);
           Q* q = find(project, id);
           if (!q) return fail("no such question");
           // Only the status changes; the options and the decision stay until something else
           // clears them.
           q->status = std::string(status);
           return {};
         },
         .clear_decision = [this](const fs::path&, std::string_view project,
                                  std::string_view id) {
           std::lock_guard lk(mu);
           if (Q* q = find(project, id)) q->decision = false;
         }});
    // A card's key changes with the document, not with its switch, link or times.
    set_card_maker([](const json::Value& doc, const std::optional<std::string>& proposer, std::string_view) {
      // Works on a copy, so the caller's document keeps its members. A rename changes the hash and
      // so the key, while switching the automation on or linking its card gives the same key as
      // before.
      json::Value copy = doc;
      for (const char* k : {"enabled", "proposal", "createdAt", "updatedAt"}) copy.as_object().erase(k);
      InboxQuestion q;
      q.title = proposer.value_or("an agent") + " proposes " + doc.find("name")->as_string();
      q.key = "automation-proposal:" + doc.find("id")->as_string() + ":" +
              std::to_string(std::hash<std::string>{}(json::write(copy)));
      return q;
    });
  }
  // The installed functions point into this object, so they are taken out before it is gone.
  ~Inboxes() {
    set_inbox({});
    set_card_maker({});
  }
  // Stands for the owner answering. Nothing is carried out here; the engine acts on the answer at
  // a later tick.
  void answer(std::string_view id, std::string option) {
    std::lock_guard lk(mu);
    for (auto& q : qs)
      if (q.id == id) {
        q.status = "answered";
        q.options = {std::move(option)};
        q.decision = true;
      }
  }
  // Returns true whether or not the id is known, so the result proves nothing. Unlike an answer,
  // it leaves the options and the decision alone.
  bool set_dismissed(std::string_view id) {
    std::lock_guard lk(mu);
    for (auto& q : qs)
      if (q.id == id) q.status = "dismissed";
    return true;
  }
  // One text for each question in the order asked, such as `q1 open`, so that one comparison
  // covers the ids, the statuses and the number of cards.
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& q : qs) out.push_back(q.id + " " + q.status);
    return out;
  }
};

// The Inboxes in place before the engine's first tick.
class ProposalAnswers : public ::testing::Test {
 protected:
  // Declared before the Root, so it is destroyed after it: the Inbox functions are still in place
  // while the Root lets its engine go.
  Inboxes in;
  Root r;
  void SetUp() override {
    in.install();
    ASSERT_TRUE(r.engine);
  }
};

// The proposer's tool asking through the routes.
InboxAsker bob() {
  InboxAsker a;
  a.actor = "cli";
  a.agent = "bob";
  // Cleared on purpose: a card asked again for this asker must also come without a role, which a
  // later test checks.
  a.role.reset();
  return a;
}

// Writes what an agent's tool would: created and proposed by the agent, switched off and not
// approved. Only an approving answer on its card should switch it on. The name goes into the JSON
// unescaped.
automations::AutomationEntry propose(automations::Store& store, std::string_view name) {
  automations::CreateOptions o;
  o.created_by = "agent:bob";
  o.proposed_by = o.created_by;
  o.disabled = true;
  o.approve = false;
  auto made = automations::write_new(
      store,
      *json::parse(R"({"name":")" + std::string(name) +
                   R"(","scope":{"project":"p1"},"trigger":{"kind":"manual"},"action":{"kind":"script","script":"custom:.:hello"}})"),
      o);
  EXPECT_TRUE(made) << (made ? "" : automations::error_text(made.error()));
  return *made;
}

// Replaces the whole document under the same id, which gives it a new card key. A failed assertion
// here returns from this helper only; the calling test goes on.
void rename(automations::Store& store, const std::string& id, std::string name) {
  auto now = automations::find_by_id(store, id);
  ASSERT_TRUE(now && now->document);
  json::Value doc = *now->document;
  doc.as_object().set("name", std::move(name));
  auto put = automations::replace_document(store, id, doc, std::nullopt);
  ASSERT_TRUE(put) << automations::error_text(put.error());
}

// Reads the stored document afresh. A missing document and a missing or non-boolean `enabled` both
// count as off.
bool switched_on(automations::Store& store, const std::string& id) {
  auto now = automations::find_by_id(store, id);
  const json::Value* e = now && now->document ? now->document->find("enabled") : nullptr;
  return e && e->is_bool() && e->as_bool();
}

TEST_F(ProposalAnswers, ApproveSwitchesOnOnlyTheDocumentTheCardShowed) {
  // The first tick is spent before any proposal exists, so the search it makes at the start plays
  // no part in this test.
  r.engine->tick();
  const auto p = propose(r.store, "Nightly");
  auto first = ask_proposal(r.dir / "root", r.store, p, bob());
  ASSERT_TRUE(first) << first.error().message;
  // The same document asked about again is the same card.
  auto again = ask_proposal(r.dir / "root", r.store, p, bob());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->question_id, first->question_id);
  r.engine->note_proposal(first->project, p.id, first->question_id);
  // Noting the same card twice must not make it count twice: the change below leads to one new
  // card, q3, and not two.
  r.engine->note_proposal(first->project, p.id, first->question_id);
  // Another proposal that reads alike gets a card of its own, naming it.
  const auto twin = propose(r.store, "Nightly");
  // The twin has the same title and the same asker, so the Inbox first answers with the open q1.
  // That card belongs to another automation, so the twin is asked about again with its id in the
  // title.
  auto other = ask_proposal(r.dir / "root", r.store, twin, bob());
  ASSERT_TRUE(other);
  EXPECT_NE(other->question_id, first->question_id);
  EXPECT_EQ(in.qs.at(1).title, "bob proposes Nightly (" + twin.id + ")");
  // The twin and its card are put out of the way, so that what follows concerns the first proposal
  // alone.
  ASSERT_TRUE(automations::remove_document(r.store, twin.id));
  ASSERT_TRUE(in.set_dismissed(other->question_id));

  // Approved, then changed before the tick: nothing is switched on, the old
  // card loses its decision and gives way to a card of what is there now.
  in.answer(first->question_id, "enable");
  rename(r.store, p.id, "Nightly, but different");
  r.engine->tick();
  EXPECT_FALSE(switched_on(r.store, p.id));
  // q1 gave way to q3, which shows the new name. q2 is the twin's card, dismissed above.
  EXPECT_EQ(in.statuses(), (std::vector<std::string>{"q1 dismissed", "q2 dismissed", "q3 open"}));
  EXPECT_FALSE(in.qs[0].decision);
  EXPECT_EQ(in.qs[2].title, "bob proposes Nightly, but different");
  EXPECT_EQ(in.qs[2].asker.actor, "cli") << "asked again by whoever asked the first card";
  EXPECT_EQ(in.qs[2].asker.agent, "bob");
  EXPECT_FALSE(in.qs[2].asker.role);

  in.answer("q3", "enable");
  r.engine->tick();
  EXPECT_TRUE(switched_on(r.store, p.id));
  auto linked = automations::find_by_id(r.store, p.id);
  // The document keeps a link to the card that approved it, not to the first one asked.
  EXPECT_EQ(json::write(*linked->document->find("proposal")->find("question")), "\"q3\"");
  // Carried out once: a later tick finds nothing to do.
  ASSERT_TRUE(automations::edit_document(r.store, p.id, false));
  r.engine->tick();
  EXPECT_FALSE(switched_on(r.store, p.id));

  // A proposal removed in the Automations view settles its card.
  const auto gone = propose(r.store, "Gone");
  auto card = ask_proposal(r.dir / "root", r.store, gone, bob());
  ASSERT_TRUE(card);
  r.engine->note_proposal(card->project, gone.id, card->question_id);
  ASSERT_TRUE(automations::remove_document(r.store, gone.id));
  r.engine->tick();
  EXPECT_EQ(in.statuses().back(), card->question_id + " dismissed");
}

TEST_F(ProposalAnswers, AProposalChangedSixTimesIsAskedFiveTimesAgainThenLeftOff) {
  r.engine->tick();
  const auto p = propose(r.store, "Changing");
  auto card = ask_proposal(r.dir / "root", r.store, p, bob());
  ASSERT_TRUE(card);
  r.engine->note_proposal(card->project, p.id, card->question_id);
  for (int i = 1; i <= 6; ++i) {
    in.answer("q" + std::to_string(i), "enable");
    // The change comes after the answer and before the tick, so each approval is for a document
    // that is no longer there. Round 1 dismisses q1 and asks q2, round 5 dismisses q5 and asks q6,
    // and round 6 dismisses q6 and asks nothing.
    rename(r.store, p.id, "Changing " + std::to_string(i));
    r.engine->tick();
  }
  EXPECT_FALSE(switched_on(r.store, p.id));
  const auto all = in.statuses();
  ASSERT_EQ(all.size(), 6u) << "five cards asked again, none for the sixth change";
  for (const auto& s : all) EXPECT_TRUE(s.ends_with(" dismissed")) << s;
  // Nothing more is asked or switched on later.
  r.engine->tick();
  EXPECT_EQ(in.statuses().size(), 6u);
}

TEST_F(ProposalAnswers, TheFirstTickWatchesWhatTheInboxHoldsAndAsksForTheRest) {
  const auto uncarded = propose(r.store, "No card yet");
  const auto waiting = propose(r.store, "Waiting");
  const auto answered = propose(r.store, "Answered while away");
  auto owned = automations::write_new(
      r.store, *json::parse(R"({"name":"Mine","scope":{"project":"p1"},"trigger":{"kind":"manual"},)"
                            R"("action":{"kind":"script","script":"custom:.:hello"}})"),
      {});
  ASSERT_TRUE(owned);
  // Neither this card nor the next is passed to note_proposal, so the engine can learn of them
  // only from the Inbox's own list at its first tick.
  ASSERT_TRUE(ask_proposal(r.dir / "root", r.store, waiting, bob()));
  auto away = ask_proposal(r.dir / "root", r.store, answered, bob());
  ASSERT_TRUE(away);
  // To discard is to remove the document, not merely to leave it switched off.
  in.answer(away->question_id, "discard");

  r.engine->tick();
  EXPECT_FALSE(automations::find_by_id(r.store, answered.id)) << "the answer given while away is carried out";
  std::vector<std::string> sources;
  for (const auto& q : in.qs) sources.push_back(*card_automation(q.source));
  // The order is that of asking: the two cards from before the tick, then the one the tick asked
  // for the proposal that had none, although that proposal was written first.
  EXPECT_EQ(sources, (std::vector<std::string>{waiting.id, answered.id, uncarded.id}))
      << "one card each, none for the owner's own automation";
  EXPECT_EQ(in.qs[2].asker.actor, "automations") << "the start asks by itself, for the proposer";
  EXPECT_EQ(in.qs[2].asker.agent, "bob");
  in.answer(in.qs[2].id, "enable");
  r.engine->tick();
  EXPECT_TRUE(switched_on(r.store, uncarded.id));
  // A key with the right prefix but no well-formed automation id names no automation.
  EXPECT_FALSE(card_automation("automation-proposal:not-an-id:x"));
}

// An equal open question the Inbox holds for another source answers the
// ask: the card is asked once more under a title naming its automation,
// and when that too is another's, the ask fails and the older card of the
// same automation comes back.
TEST_F(ProposalAnswers, AnEqualQuestionOfAnotherSourceIsAskedAgainByItsId) {
  const auto p = propose(r.store, "Twin");
  const std::string plain = "bob proposes Twin";
  // Only the plain title meets the other source's question; the longer title with the id falls
  // through to the ordinary store and gets a real card.
  in.intercept = [&](const InboxQuestion& q) -> std::optional<InboxAsked> {
    if (q.title == plain) return InboxAsked{"elsewhere", true, "automation-proposal:auto_zzzzzzzz:0"};
    return std::nullopt;
  };
  auto card = ask_proposal(r.dir / "root", r.store, p, bob());
  ASSERT_TRUE(card) << card.error().message;
  EXPECT_NE(card->question_id, "elsewhere");
  EXPECT_EQ(in.asked_titles, (std::vector<std::string>{plain, plain + " (" + p.id + ")"}));

  // Its next version meets another's question under both titles.
  in.intercept = [&](const InboxQuestion&) -> std::optional<InboxAsked> {
    return InboxAsked{"elsewhere", true, "automation-proposal:auto_zzzzzzzz:0"};
  };
  // The new name gives the document a new key, so its earlier card no longer stands for it and a
  // fresh ask is due.
  rename(r.store, p.id, "Twin again");
  const auto changed = automations::find_by_id(r.store, p.id);
  ASSERT_TRUE(changed);
  auto refused = ask_proposal(r.dir / "root", r.store, *changed, bob());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the card of another proposal answered the question; it was not asked again");
  // One entry only: intercepted asks add no question, and the card from before the rename must end
  // open although its successor could not be asked.
  EXPECT_EQ(in.statuses(), (std::vector<std::string>{card->question_id + " open"})) << "the first card is back";

  // The same answer for a question of this very card is that card.
  in.intercept = [&](const InboxQuestion& q) -> std::optional<InboxAsked> {
    // The answer says the question was already there, as the refused ones did, but its source is
    // the very key being asked with. That match of the source is what decides, so the card is
    // accepted.
    return InboxAsked{card->question_id, true, q.key};
  };
  auto same = ask_proposal(r.dir / "root", r.store, *changed, bob());
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->question_id, card->question_id);
}

}  // namespace
}  // namespace rez::automation_engine
