// The driver of a run over a host of the test's own (seats that start,
// fail, vanish or wait at a prompt, and a clock the test moves): reviewer
// seats started with their briefs, died and timed-out slots, the verifier
// phase, the seats stopped at the end, one driver per run, the wait that a
// report wakes, and the sleep between passes on the injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "control/api/adapter.hpp"
#include "seats/review_run/driver.hpp"

namespace rez::review_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls with real sleeps of 5 ms, whatever clock the driver runs on. The predicate is tried before
// the time is checked, so it runs at least once even on a slow machine; a false return means the
// scaled limit passed.
bool settles(const std::function<bool()>& pred, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within * testing::kTimeScale;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The driver and the test body use this host at the same time, so the list and the sets are read
// and written under `mu`. `now` is atomic because now_ms reads it without the lock, while
// `interval` is a plain field and has to be set before the driver starts.
class TestHost final : public ReviewHost {
 public:
  // A refused start is still recorded in `starts` but never enters `live`. The lock may span the
  // whole coroutine because nothing in it suspends.
  api::Async<Said<void>> start_seat(SeatLaunch l) override {
    std::lock_guard lk(mu);
    starts.push_back(l);
    if (refuse.count(l.seat)) co_return Said<void>(std::unexpect, Error{"profile codex runs codex"});
    live.insert(l.seat);
    co_return Said<void>{};
  }
  // Done means absent from `live`, so erasing a name there is how a test lets a seat vanish. A
  // seat that never started counts as done too.
  bool seat_done(const std::string& seat) override {
    std::lock_guard lk(mu);
    return !live.count(seat);
  }
  bool seat_waiting(const std::string& seat) override {
    std::lock_guard lk(mu);
    return waiting.count(seat) > 0;
  }
  // Leaves `live` as a real stop would, while `stopped` keeps the name for the checks at the end.
  void stop_seat(const std::string& seat) override {
    std::lock_guard lk(mu);
    stopped.insert(seat);
    live.erase(seat);
  }
  std::int64_t now_ms() override { return now.load(); }
  std::chrono::milliseconds pass_interval() override { return interval; }

  std::mutex mu;
  std::vector<SeatLaunch> starts;
  std::set<std::string> live, waiting, stopped, refuse;
  // The same 1000 that Fixture passes to new_run, so the run begins with its full time ahead of
  // it.
  std::atomic<std::int64_t> now{1000};
  std::chrono::milliseconds interval = 20ms;
  std::size_t started() {
    std::lock_guard lk(mu);
    return starts.size();
  }
};

Diff a_diff() {
  Diff d;
  d.base = "b";
  d.head = "HEAD";
  d.cwd = "/repo";
  d.files = {"a.c"};
  d.command = "git diff --no-color b...HEAD";
  return d;
}

// `run` is the snapshot taken at creation, good for the id and the deadline. The driver writes its
// progress to the run file, so state has to be read through now().
struct Fixture {
  testing::TempDir tmp;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  review_run::Run run;
  // An empty `dims` leaves the body's dimensions unset, and the run then has the two reviewers r1
  // and r2. A name such as "d1" gives a run with the single reviewer r1.
  explicit Fixture(const std::string& dims = "") {
    StartBody b;
    if (!dims.empty()) b.dimensions = std::vector<Dimension>{{dims, "reviewer", std::nullopt}};
    run = *create(tmp.path(), *new_run("p1", "lead", b, a_diff(), 1000), &fresh_run_id);
  }
  review_run::Run now() { return *load(tmp.path(), "p1", run.id); }
  void drive(std::optional<std::string> text = std::nullopt) { spawn_driver(tmp.path(), "p1", run.id, host, text); }
  // Takes the seat and the key from the slot in the run file, since a report is held to both. The
  // wake lets the driver look at once and not only after its interval.
  void report(const std::string& slot, ReadReport r) {
    const review_run::Run cur = now();
    const Slot& s = *find_slot(const_cast<review_run::Run&>(cur), slot);
    ASSERT_TRUE(apply_report(tmp.path(), "p1", run.id, s.seat, slot, s.key, r, host->now_ms()));
    wake("p1", run.id);
  }
  // A slot that does not exist yet counts as not there yet, not as an error, so this can wait for
  // v1 before the verifier phase has added it.
  bool state_is(const std::string& slot, SlotState want) {
    return settles([&] {
      review_run::Run r = now();
      Slot* s = find_slot(r, slot);
      return s && s->state == want;
    });
  }
  // Waits for the driver to leave as well as for the file to say done, so no pass is still using
  // the host or the directory when the checks follow.
  bool ended() {
    return settles([&] { return now().state == "done" && !driving("p1", run.id); });
  }
};

TEST(ReviewRunDriver, DiedSlotMakesTheRunIncompleteAndStopsTheSeats) {
  Fixture f;
  f.drive(std::string("+diff"));
  ASSERT_TRUE(f.state_is("r1", SlotState::Running));
  ASSERT_TRUE(f.state_is("r2", SlotState::Running));
  EXPECT_NE(f.host->starts[0].brief.find("```diff\n+diff\n```"), std::string::npos);
  EXPECT_EQ(f.host->starts[0].seat, f.run.id + "-r1");
  EXPECT_EQ(f.host->starts[0].cwd, "/repo");
  // A second driver for the same run is not started.
  f.drive();
  // The count covers the drivers of all runs, so it is 1 only if those of earlier tests have gone
  // too.
  EXPECT_EQ(live_drivers(), 1u);
  // An empty list is a valid, clean report, so only the death of r2 can make this run incomplete.
  f.report("r1", ReadReport{std::vector<FindingIn>{}, std::nullopt});
  {
    // The block gives the lock back before ended() waits: the driver needs `mu` in seat_done and
    // could not go on while the test held it.
    std::lock_guard lk(f.host->mu);
    f.host->live.erase(f.run.id + "-r2");  // its program was killed
  }
  ASSERT_TRUE(f.ended());
  const review_run::Run r = f.now();
  EXPECT_EQ(r.verdict, "incomplete");
  EXPECT_EQ(r.why, "not every reviewer reported, so the review is incomplete, not passed: reviewer errors (its seat "
                   "died: its seat ended before it reported)");
  std::lock_guard lk(f.host->mu);
  EXPECT_TRUE(f.host->stopped.count(r.id + "-r1"));  // a reported seat has nothing left to do
  EXPECT_EQ(f.host->starts.size(), 2u);
}

TEST(ReviewRunDriver, DeadlineTimesOutWaitingSeatsAndFailedStartsEndTheSlot) {
  Fixture f;
  f.host->refuse.insert(f.run.id + "-r1");
  // Waiting at a prompt does not end a slot by itself: r2 still gets to Running and stays open
  // until the deadline.
  f.host->waiting.insert(f.run.id + "-r2");
  f.drive();
  ASSERT_TRUE(f.state_is("r1", SlotState::Failed));
  ASSERT_TRUE(f.state_is("r2", SlotState::Running));
  EXPECT_EQ(f.now().slots[0].reason, "profile codex runs codex");
  // Set to the deadline exactly, not past it, so this also pins that reaching it is enough to time
  // out.
  f.host->now = f.run.deadline;  // the clock reaches the deadline
  ASSERT_TRUE(f.ended());
  const review_run::Run r = f.now();
  EXPECT_EQ(r.slots[1].state, SlotState::TimedOut);
  EXPECT_EQ(r.slots[1].reason, std::string(kWaitedText));
  EXPECT_EQ(r.verdict, "incomplete");
  std::lock_guard lk(f.host->mu);
  EXPECT_TRUE(f.host->stopped.count(r.id + "-r2"));
  EXPECT_FALSE(f.host->stopped.count(r.id + "-r1"));  // a failed slot had no seat
}

TEST(ReviewRunDriver, VerifierPhaseAndTheWaitWokenByReports) {
  Fixture f("d1");
  f.drive();
  ASSERT_TRUE(f.state_is("r1", SlotState::Running));
  // A waiter parked on the run, held without a thread.
  std::promise<Said<review_run::Run>> got;
  auto waited = got.get_future();
  runtime::post([&] {
    // A wait that ends without a value is turned into an error, so the future still gets a result.
    wait_done(f.tmp.path(), "p1", f.run.id, 30).start([&](std::optional<Said<review_run::Run>> r, std::exception_ptr) {
      got.set_value(r ? std::move(*r) : Said<review_run::Run>(std::unexpect, Error{"no value"}));
    });
  });
  FindingIn high;
  high.severity = Severity::High;
  high.title = "Unchecked index";
  high.file = "a.c";
  high.line = 3;
  high.detail = "d";
  high.proof = "p";
  high.confidence = 0.9;
  f.report("r1", ReadReport{std::vector<FindingIn>{high}, std::nullopt});
  ASSERT_TRUE(f.state_is("v1", SlotState::Running));
  {
    std::lock_guard lk(f.host->mu);
    ASSERT_EQ(f.host->starts.size(), 2u);
    EXPECT_EQ(f.host->starts[1].role, "verifier");
    EXPECT_NE(f.host->starts[1].brief.find("\"title\": \"Unchecked index\""), std::string::npos);
  }
  // The report on r1 has woken the waiter by now, but the run is not done, so it must stay parked.
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  // A refutation counts only from a certain confidence on; 0.9 has to be enough, or the HIGH
  // finding would stand and the verdict could not be "pass".
  f.report("v1", ReadReport{std::nullopt, VerdictIn{false, 0.9, "not reachable"}});
  ASSERT_EQ(waited.wait_for(10s * testing::kTimeScale), std::future_status::ready);
  auto r = waited.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->state, "done");
  EXPECT_EQ(r->verdict, "pass");
  ASSERT_TRUE(f.ended());
}

TEST(ReviewRunDriver, SleepsOnTheInjectedClockBetweenPasses) {
  // Declared before the fixture so that it is in place when the driver first sleeps, and outlives
  // the fixture.
  clock::ManualMonotonic mono;
  Fixture f("d1");
  f.host->interval = 3s;
  f.drive();
  ASSERT_TRUE(f.state_is("r1", SlotState::Running));
  // Clearing `live` any earlier could let a pass still under way see the seat gone, and the check
  // for Running below would fail by chance.
  ASSERT_TRUE(settles([&] { return mono.waiting() > 0; }));  // the driver sleeps
  {
    std::lock_guard lk(f.host->mu);
    f.host->live.clear();  // its seat went
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.now().slots[0].state, SlotState::Running);  // no pass while the clock stands
  // 3000 ms is exactly the 3 s interval set above, so the sleep is just over and one more pass
  // finds the seat gone.
  mono.advance(3000);
  EXPECT_TRUE(f.state_is("r1", SlotState::Died));
  EXPECT_TRUE(f.ended());
}

}  // namespace
}  // namespace rez::review_run
