/*
 * The tests run coroutines and jobs through the supervisor, the starters and StateGuard, then read
 * the outcome from the loop registry. That registry is shared by the whole process, so each test
 * forgets its rows first. The supervisor tests replace time with FakeTime and wait on a future, so
 * minutes of back-off pass at once. The starter tests use the real runtime and poll until a row
 * reaches its state, and the guard test works on its own thread with a private io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <stdexcept>

#include "base/clock/clock.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/registry.hpp"
#include "service/loops/supervise.hpp"
#include "service/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace rez;
using namespace rez::loops;

namespace {
// The result points into the vector passed in. A caller must keep that vector, or use the pointer
// within the same statement, as row(rows(), name)->state does, because the temporary copy lives
// until the semicolon. Null means that there is no such row.
const LoopEntry* row(const std::vector<LoopEntry>& rs, std::string_view name) {
  for (const auto& r : rs)
    if (r.name == name) return &r;
  return nullptr;
}
// Polls up to 500 times, 5 ms apart, so a state that never comes fails after about 2.5 seconds
// instead of hanging.
template <class F>
bool eventually_loops(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
}  // namespace

namespace {
// A fake clock the runner's sleeps move forward.
struct FakeTime {
  // Atomic because the supervised body and the fake sleep move it on runtime threads.
  std::atomic<std::int64_t> now{1'000'000};
  std::vector<std::int64_t> sleeps;
  std::vector<LoopState> states_while_waiting;
  std::string watched;
  std::mutex mu;
  Timing timing() {
    // Both functions hold a pointer to this object, so it has to outlive the supervised coroutine.
    // The tests wait for the future before they read the results.
    Timing t;
    t.monotonic_ms = [this] { return now.load(); };
    t.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        // The lock covers only the two lists. The row's state is noted here because this is the
        // moment at which the supervisor has decided to wait and has not yet started the body
        // again.
        std::lock_guard lk(mu);
        sleeps.push_back(d.count());
        for (const auto& r : rows())
          if (r.name == watched) states_while_waiting.push_back(r.state);
      }
      // The wait only moves the fake clock and finishes without suspending, so no real time
      // passes.
      now += d.count();
      co_return;
    };
    return t;
  }
};
}  // namespace

TEST(LoopRunner, GivesUpAfterTheSixthPanicWithinTenMinutes) {
  reset_for_tests();
  FakeTime ft;
  ft.watched = "crashy";
  std::atomic<int> starts{0};
  std::vector<LoopState> states_at_start;
  Body body = [&]() -> asio::awaitable<void> {
    ++starts;
    // Reads the row from inside the body, which shows that the supervisor sets it back to running
    // before it calls the body again.
    states_at_start.push_back(row(rows(), "crashy")->state);
    throw std::runtime_error("boom");
    // Never reached, but without a co_return the lambda would not be a coroutine, and the
    // exception would leave the call itself instead of the awaited body.
    co_return;
  };
  // The row must exist before the supervisor starts: the body dereferences it, and note_restart
  // does nothing for an unknown name.
  set_state("crashy", LoopKind::Loop, LoopState::Running);
  auto f = asio::co_spawn(runtime::global().io(), supervise("crashy", body, ft.timing()), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(starts, 6);
  // The waits add up to 31 seconds of fake time, so all six panics fall within ten minutes. The
  // sixth is followed by no wait, hence six starts but five sleeps and five restarts.
  EXPECT_EQ(ft.sleeps, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000}));
  // Failed while it waits, running again before the body does anything.
  EXPECT_EQ(ft.states_while_waiting, std::vector<LoopState>(5, LoopState::Failed));
  EXPECT_EQ(states_at_start, std::vector<LoopState>(6, LoopState::Running));
  // Five warnings naming the waits, then the one error of giving up.
  std::vector<std::string> said;
  // The ring is shared with other tests, so only messages of this scope that name this loop are
  // counted.
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "loops" && e.message.find("crashy") != std::string::npos)
      said.push_back(std::string(e.level == logs::Level::Error ? "E " : "W ") + e.message);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "W the crashy loop panicked; starting it again in 1000 ms",
                      "W the crashy loop panicked; starting it again in 2000 ms",
                      "W the crashy loop panicked; starting it again in 4000 ms",
                      "W the crashy loop panicked; starting it again in 8000 ms",
                      "W the crashy loop panicked; starting it again in 16000 ms",
                      "E the crashy loop panicked 6 times in 10 minutes and is left stopped until REZ restarts"}));
  auto rs = rows();
  auto r = row(rs, "crashy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, LoopState::Failed);
  EXPECT_EQ(r->restarts, 5u);
}

TEST(LoopRunner, PanicsFarApartAreRestartedWithoutEnd) {
  reset_for_tests();
  FakeTime ft;
  std::atomic<int> starts{0};
  // Each run waits 11 minutes of fake time before it panics, and the
  // eighth run returns.
  Body body = [&]() -> asio::awaitable<void> {
    if (++starts == 8) co_return;
    // Eleven minutes is longer than the ten-minute window, so each panic finds no earlier one
    // still counting. The wait therefore stays at its first step, seven times 1000 ms, and the
    // limit of six is never reached.
    ft.now += 11 * 60 * 1000;
    throw std::runtime_error("late");
  };
  set_state("slow-crash", LoopKind::Loop, LoopState::Running);
  auto f = asio::co_spawn(runtime::global().io(), supervise("slow-crash", body, ft.timing()), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(starts, 8);
  EXPECT_EQ(ft.sleeps, std::vector<std::int64_t>(7, 1000));
  auto rs = rows();
  auto r = row(rs, "slow-crash");
  EXPECT_EQ(r->state, LoopState::Exited);  // the body returned
  EXPECT_EQ(r->restarts, 7u);
}

TEST(LoopStarters, JobsAndTasksEndInTheirFinalStates) {
  reset_for_tests();
  spawn_once("job-ok", [] {});
  spawn_once("job-bad", [] { throw std::runtime_error("x"); });
  spawn_task("task-once", LoopKind::Once, []() -> asio::awaitable<void> { co_return; });
  // The same body as task-once; only the kind differs, and it turns done into exited.
  spawn_task("task-loop", LoopKind::Loop, []() -> asio::awaitable<void> { co_return; });
  spawn_task("task-bad", LoopKind::Once, []() -> asio::awaitable<void> {
    throw std::runtime_error("y");
    co_return;
  });
  spawn_loop("returns", []() -> asio::awaitable<void> { co_return; });
  auto want = std::vector<std::pair<std::string, LoopState>>{
      {"job-ok", LoopState::Done},       {"job-bad", LoopState::Failed},   {"task-once", LoopState::Done},
      {"task-loop", LoopState::Exited},  {"task-bad", LoopState::Failed},  {"returns", LoopState::Exited}};
  for (const auto& [name, state] : want) {
    EXPECT_TRUE(eventually_loops([&, n = name, s = state] {
      // The copy is kept in a local so that the pointer from row stays valid for both checks on
      // the return line.
      auto rs = rows();
      auto r = row(rs, n);
      return r && r->state == s;
    })) << name;
  }
  // A one-shot job that throws is not started again.
  EXPECT_EQ(row(rows(), "job-bad")->restarts, 0u);
  EXPECT_FALSE(all_ok());
}

TEST(LoopStarters, ALoopWaitingOnTheStopSignalStaysRunning) {
  reset_for_tests();
  auto ev = std::make_shared<runtime::Event>();
  spawn_loop("waiter", [ev]() -> asio::awaitable<void> { co_await ev->wait(); });
  // Gives the loop time to reach its wait, so that the check sees a loop that is really waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(row(rows(), "waiter")->state, LoopState::Running);
  ev->set();
  EXPECT_TRUE(eventually_loops([] { return row(rows(), "waiter")->state == LoopState::Exited; }));
}

// A loop that waits on an event or a short sleep, whichever comes first,
// while another thread sets its events at about the time the sleeps end:
// the two waits often end together, on different threads of the runtime,
// and the loser is cancelled while it may already be ending. The loop goes
// round thousands of times and returns (in the sanitizer build this fails
// with a use after free of the losing wait's channel when a loop runs on
// the bare runtime instead of a strand of its own).
TEST(LoopStarters, AWaitOnAnEventOrASleepEndsCleanlyWhenBothEndTogether) {
  reset_for_tests();
  struct Shared {
    std::mutex m;
    std::shared_ptr<runtime::Event> current;
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
  };
  // Held by the loop and the setter thread together, so neither depends on the other still being
  // there.
  auto sh = std::make_shared<Shared>();
  spawn_loop("either", [sh]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    for (int i = 0; i < 3000; ++i) {
      // Each round publishes a fresh event before it waits, so a set meant for an earlier round
      // cannot end this one.
      auto ev = std::make_shared<runtime::Event>();
      {
        std::lock_guard lk(sh->m);
        sh->current = ev;
      }
      // The operator completes with the first wait to end and cancels the other, which is the
      // moment this test is after.
      co_await (ev->wait() || runtime::sleep_for(std::chrono::milliseconds(1)));
      sh->rounds.fetch_add(1);
    }
    sh->done = true;
  });
  std::thread setter([sh] {
    std::mt19937 rng(7);
    // The range lies evenly around the loop's 1 ms sleep, so the set often lands close to the
    // timer's end. The fixed seed repeats the same series of pauses.
    std::uniform_int_distribution<int> us(500, 1500);
    while (!sh->done) {
      std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
      std::shared_ptr<runtime::Event> ev;
      {
        std::lock_guard lk(sh->m);
        // Copying the pointer keeps the event alive even if the loop replaces it meanwhile, and
        // set then runs without the lock held. It is null until the first round.
        ev = sh->current;
      }
      if (ev) ev->set();
    }
  });
  const bool ended = [&] {
    // Waits at most about a minute, 6000 times 10 ms.
    for (int i = 0; i < 6000 && !sh->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sh->done.load();
  }();
  // Needed when the wait above timed out: the setter stops only on done, so the join would
  // otherwise block.
  sh->done = true;
  setter.join();
  EXPECT_TRUE(ended) << sh->rounds.load() << " rounds";
  EXPECT_TRUE(eventually_loops([] { return row(rows(), "either")->state == LoopState::Exited; }));
}

// How the work behind a guard ended decides its row: returning after
// finishing, returning early, panicking (also after finishing) and being
// dropped unfinished by its executor, which is what a cancelled task is.
TEST(LoopGuard, EndStateFollowsHowTheWorkEnded) {
  enum class End { Returns, Panics, Cancelled };
  struct Case {
    const char* name;
    LoopKind kind;
    bool finished;
    End end;
    LoopState want;
  };
  const Case cases[] = {
      {"once-finished", LoopKind::Once, true, End::Returns, LoopState::Done},
      {"loop-finished", LoopKind::Loop, true, End::Returns, LoopState::Exited},
      {"once-unfinished", LoopKind::Once, false, End::Returns, LoopState::Exited},
      {"loop-unfinished", LoopKind::Loop, false, End::Returns, LoopState::Exited},
      {"once-panics-finished", LoopKind::Once, true, End::Panics, LoopState::Failed},
      {"loop-panics-finished", LoopKind::Loop, true, End::Panics, LoopState::Failed},
      {"once-panics", LoopKind::Once, false, End::Panics, LoopState::Failed},
      {"once-cancelled", LoopKind::Once, false, End::Cancelled, LoopState::Exited},
      {"loop-cancelled", LoopKind::Loop, false, End::Cancelled, LoopState::Exited},
  };
  reset_for_tests();
  for (const auto& c : cases) {
    set_state(c.name, c.kind, LoopState::Running);
    switch (c.end) {
      case End::Returns: {
        StateGuard g(c.name, c.kind);
        // The guard goes when the break leaves this block, with no exception in flight.
        if (c.finished) g.set_finished();
        break;
      }
      case End::Panics:
        try {
          StateGuard g(c.name, c.kind);
          if (c.finished) g.set_finished();
          // Unwinding destroys the guard while the exception is in flight, so the row becomes
          // failed even when the work had already called set_finished.
          throw std::runtime_error("boom");
        } catch (const std::runtime_error&) {
        }
        break;
      case End::Cancelled: {
        // Declared outside the context's block because the coroutine refers to it and is destroyed
        // together with the context.
        std::atomic<bool> waiting{false};
        {
          asio::io_context io;
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                StateGuard g(c.name, c.kind);
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                waiting = true;
                co_await forever.async_wait(asio::use_awaitable);
                g.set_finished();
              },
              asio::detached);
          // Runs whatever is ready without blocking: the coroutine goes as far as its timer on
          // this thread and suspends there. Destroying the context then destroys the suspended
          // frame and its guard, so set_finished is never reached.
          io.poll();
          ASSERT_TRUE(waiting) << c.name;
          EXPECT_EQ(row(rows(), c.name)->state, LoopState::Running) << c.name;
        }  // the context goes with the task still waiting
        break;
      }
    }
    const auto rs = rows();
    const LoopEntry* r = row(rs, c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->state, c.want) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    // Checks the bare rule against the same table; a cancelled task counts as unfinished and not
    // panicked.
    EXPECT_EQ(end_state(c.kind, c.finished, c.end == End::Panics), c.want) << c.name;
  }
  // A disarmed guard leaves the row as its runner set it.
  set_state("kept", LoopKind::Loop, LoopState::Failed);
  {
    // Left armed, this finished loop guard would have overwritten failed with exited.
    StateGuard g("kept", LoopKind::Loop);
    g.set_finished();
    g.disarm();
  }
  EXPECT_EQ(row(rows(), "kept")->state, LoopState::Failed);
}
