#include "service/runtime/runtime.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"

namespace asio = boost::asio;
using namespace rez::runtime;

TEST(BlockingPool, GrowsSoNoJobWaitsForABusyOne) {
  BlockingPool pool(64, std::chrono::milliseconds(200));
  // Eight jobs that each wait for all the others: they finish only when
  // eight threads run them at once.
  std::latch all(8);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i)
    pool.post([&] {
      all.arrive_and_wait();
      ++done;
    });
  for (int i = 0; i < 200 && done < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 8);
  EXPECT_GE(pool.threads(), 8u);
}

TEST(BlockingPool, ShrinksBackAfterABurstWhileATrickleOfJobsGoesOn) {
  BlockingPool pool(64, std::chrono::milliseconds(200));
  std::latch all(16);
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i)
    pool.post([&] {
      all.arrive_and_wait();
      ++done;
    });
  for (int i = 0; i < 200 && done < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(done, 16);
  ASSERT_GE(pool.threads(), 16u);
  // A job every few milliseconds, far more often than a thread's idle
  // allowance: one thread serves them all and the other fifteen leave.
  std::atomic<int> small{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    pool.post([&] { ++small; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(small.load(), 0);
  EXPECT_LE(pool.threads(), 4u);
}

TEST(BlockingPool, WaitQuietReturnsOnceQueuedAndRunningJobsHaveEnded) {
  BlockingPool pool(1, std::chrono::milliseconds(500));
  EXPECT_TRUE(pool.wait_quiet(std::chrono::milliseconds(0)));
  std::latch release(1);
  std::atomic<int> ended{0};
  pool.post([&] {
    release.wait();
    ++ended;
  });
  pool.post([&] { ++ended; });  // queued behind the first: one thread only
  EXPECT_FALSE(pool.wait_quiet(std::chrono::milliseconds(50)));
  release.count_down();
  EXPECT_TRUE(pool.wait_quiet(std::chrono::seconds(10)));
  EXPECT_EQ(ended.load(), 2);
}

TEST(Event, WakesCoroutinesAndThreadsAndLaterWaitsReturnAtOnce) {
  Runtime rt(2);
  auto ev = std::make_shared<rez::runtime::Event>();
  auto f = asio::co_spawn(rt.io(), [ev]() -> asio::awaitable<int> {
    co_await ev->wait();
    co_return 7;
  }, asio::use_future);
  EXPECT_FALSE(ev->wait_blocking(std::chrono::milliseconds(20)));
  ev->set();
  EXPECT_EQ(f.get(), 7);
  EXPECT_TRUE(ev->wait_blocking(std::chrono::milliseconds(0)));
  auto g = asio::co_spawn(rt.io(), [ev]() -> asio::awaitable<void> { co_await ev->wait(); }, asio::use_future);
  EXPECT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(OneShotSender, DroppingTheSenderFiresLikeSending) {
  auto a = std::make_shared<rez::runtime::Event>();
  auto b = std::make_shared<rez::runtime::Event>();
  {
    OneShotSender s(a);
    EXPECT_TRUE(s.send());
    OneShotSender t(b);
  }
  EXPECT_TRUE(a->is_set());
  EXPECT_TRUE(b->is_set());
}

TEST(RunBlocking, GivesTheResultAndCarriesTheJobsException) {
  auto& rt = global();
  auto f = asio::co_spawn(rt.io(), []() -> asio::awaitable<int> {
    int v = co_await run_blocking([] { return 41; });
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "boom") ++v;
    }
    co_return v;
  }, asio::use_future);
  EXPECT_EQ(f.get(), 42);
}

TEST(BlockingPool, AJobThatThrowsIsCaughtAndTheThreadServesTheNextJob) {
  BlockingPool pool(1, std::chrono::milliseconds(500));
  const auto before = rez::fault::count("blocking pool");
  std::atomic<int> ran{0};
  pool.post([] { throw std::runtime_error("a job broke"); });
  pool.post([] { throw 5; });
  pool.post([&] { ++ran; });
  for (int i = 0; i < 200 && ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(rez::fault::count("blocking pool"), before + 2);
}

TEST(Runtime, AHandlerThrowingOutOfTheIoContextLeavesItsThreadRunning) {
  Runtime rt(1);
  const auto before = rez::fault::count("io thread");
  asio::post(rt.io(), [] { throw std::runtime_error("a handler broke"); });
  auto after = asio::post(rt.io(), asio::use_future([] { return 7; }));
  ASSERT_EQ(after.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(after.get(), 7);
  EXPECT_EQ(rez::fault::count("io thread"), before + 1);
}

// A runtime left to choose takes a thread for each processor it may run on:
// started under a mask narrower than the machine (taskset, a cpuset), it
// takes the mask's count, not the machine's.
TEST(Runtime, ItsDefaultThreadsAreTheProcessorsItMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  for (std::size_t count = 1; count <= cpus.size(); ++count) {
    SCOPED_TRACE(count);
    unsigned seen = 0, taken = 0;
    // The mask is the thread's own: the one that makes the runtime has it.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
      seen = usable_processors();
      Runtime rt;
      taken = rt.io_threads();
    }).join();
    EXPECT_EQ(seen, count);
    EXPECT_EQ(taken, count);
  }
}

// The io threads start one after another, each from the one before: every
// one of them comes to run, so as many handlers as threads run at once.
TEST(Runtime, EveryIoThreadComesToRunHandlersAtOnce) {
  for (unsigned n : {1u, 4u}) {
    SCOPED_TRACE(n);
    Runtime rt(n);
    EXPECT_EQ(rt.io_threads(), n);
    // Each handler waits (10 s at most) until all have begun.
    std::atomic<unsigned> begun{0};
    std::vector<std::future<bool>> ran;
    for (unsigned i = 0; i < n; ++i)
      ran.push_back(asio::post(rt.io(), asio::use_future([&] {
        ++begun;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (begun.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return begun.load() == n;
      })));
    for (auto& f : ran) EXPECT_TRUE(f.get());
  }
}

TEST(SleepFor, FollowsAManualMonotonicClockAndEndsWhenCancelled) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt(1);
  rez::clock::ManualMonotonic clk;
  // Ten minutes of back-off pass as soon as the clock is moved on.
  auto slept = asio::co_spawn(rt.io(), sleep_for(std::chrono::minutes(10)), asio::use_future);
  while (clk.waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(slept.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clk.advance(10 * 60 * 1000);
  ASSERT_EQ(slept.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // Raced against an event that fires first, the sleep is cancelled and
  // leaves no timer behind.
  auto ev = std::make_shared<rez::runtime::Event>();
  auto race = [ev]() -> asio::awaitable<std::size_t> {
    auto waiting = ev->wait();
    auto sleeping = sleep_for(std::chrono::seconds(5));
    auto first = co_await (std::move(waiting) || std::move(sleeping));
    co_return first.index();
  };
  auto won = asio::co_spawn(rt.io(), race(), asio::use_future);
  while (clk.waiting() == 0) std::this_thread::yield();
  ev->set();
  ASSERT_EQ(won.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(won.get(), 0u);
  EXPECT_EQ(clk.waiting(), 0u);
}
