#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/pool.hpp"

namespace rez::zavava_server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Waits (a bounded while) until pred holds.
template <class P>
bool pool_eventually(P pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return pred();
}

// A gate the jobs of a burst wait at until the test opens it.
struct PoolGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return open; });
  }
  bool reached(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Many threads post at once, with lingering threads and without: every job
// runs exactly once and the join waits for the last.
TEST(ZavavaPool, EveryJobRunsOnceUnderConcurrentPosts) {
  for (microseconds linger : {microseconds(0), microseconds(200), microseconds(5000)}) {
    BlockingPool pool(4, linger);
    constexpr int kPosters = 6, kEach = 2000;
    std::vector<std::atomic<int>> runs(kPosters * kEach);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          pool.post([&runs, k = p * kEach + i] { runs[k].fetch_add(1); });
          if (i % 64 == 0) std::this_thread::sleep_for(microseconds(50));  // some posts find threads lingering
        }
      });
    for (auto& t : posters) t.join();
    pool.join();
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0) << "linger " << linger.count() << " us";
    EXPECT_LE(pool.threads(), 4u);
  }
}

// Jobs run side by side up to the pool's size and never beyond it.
TEST(ZavavaPool, RunsAsManyAtOnceAsItsSize) {
  for (std::size_t size : {1u, 3u, 8u}) {
    BlockingPool pool(size);
    PoolGate gate;
    std::atomic<int> now{0}, most{0}, done{0};
    const int jobs = static_cast<int>(size) * 3;
    for (int i = 0; i < jobs; ++i)
      pool.post([&] {
        const int n = now.fetch_add(1) + 1;
        for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
        gate.wait();
        now.fetch_sub(1);
        done.fetch_add(1);
      });
    // A pool that ran its jobs one after another would never reach `size`.
    EXPECT_TRUE(gate.reached(static_cast<int>(size))) << size;
    gate.release();
    pool.join();
    EXPECT_EQ(done.load(), jobs);
    EXPECT_EQ(most.load(), static_cast<int>(size));
  }
}

// After a burst has started several threads, a trickle of jobs, one at a
// time, goes to the thread that went to sleep last, not round the pool.
TEST(ZavavaPool, ATrickleKeepsToTheLastThreadToSleep) {
  for (microseconds linger : {microseconds(0), microseconds(200)}) {
    BlockingPool pool(4, linger);
    PoolGate gate;
    for (int i = 0; i < 4; ++i) pool.post([&] { gate.wait(); });
    ASSERT_TRUE(gate.reached(4));
    gate.release();
    ASSERT_TRUE(pool_eventually([&] { return pool.threads() == 4; }));
    std::this_thread::sleep_for(milliseconds(20));  // all four asleep
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 40; ++i) {
      std::mutex mu;
      std::condition_variable cv;
      bool ran = false;
      pool.post([&] {
        std::lock_guard lk(mu);
        ran_on.insert(std::this_thread::get_id());
        ran = true;
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ran; }));
      lk.unlock();
      // The job's thread is back from it before the next is posted (it may
      // still be on its way to the queue: the post counts it as coming).
      ASSERT_TRUE(pool_eventually([&] { return pool.running() == 0; }));
      // Sometimes past the linger, so the thread has gone to sleep again.
      std::this_thread::sleep_for(microseconds(i % 2 ? 1000 : 10));
    }
    EXPECT_EQ(ran_on.size(), 1u) << "linger " << linger.count() << " us";
    pool.join();
  }
}

// A thread that finishes while another job is under way goes to sleep at
// once; the last to finish, the pool otherwise idle, looks for work (a
// linger long past the test, so one that lingers is still seen doing so).
// Queued jobs count as pending beside those under way.
TEST(ZavavaPool, LingersOnlyOnceNothingElseRuns) {
  BlockingPool pool(4, std::chrono::seconds(60));
  PoolGate hold, rest;
  pool.post([&] { hold.wait(); });
  ASSERT_TRUE(hold.reached(1));
  EXPECT_EQ(pool.pending(), 1u);
  std::atomic<bool> quick{false};
  pool.post([&] { quick = true; });
  ASSERT_TRUE(pool_eventually([&] { return quick.load() && pool.pending() == 1; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(pool.lingering(), 0u) << "a thread lingered beside a job under way";
  // Four more: three threads are free, the fourth job waits in the queue.
  for (int i = 0; i < 4; ++i) pool.post([&] { rest.wait(); });
  ASSERT_TRUE(rest.reached(3));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(pool.running(), 4u);
  EXPECT_EQ(pool.pending(), 5u);
  EXPECT_EQ(pool.lingering(), 0u);
  rest.release();
  hold.release();
  ASSERT_TRUE(pool_eventually([&] { return pool.pending() == 0 && pool.lingering() == 1; }))
      << "pending " << pool.pending() << ", lingering " << pool.lingering();
  // The join ends the lingering thread without waiting out its linger.
  const auto t = std::chrono::steady_clock::now();
  pool.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(30));
  EXPECT_EQ(pool.lingering(), 0u);
}

// A job that throws ends only itself; what is queued at the join still
// runs; a job posted after the join is dropped unrun.
TEST(ZavavaPool, FailuresQueueAndJoin) {
  BlockingPool pool(1, microseconds(0));
  PoolGate gate;
  std::atomic<int> ran{0};
  pool.post([] { throw std::runtime_error("a job's own failure"); });
  pool.post([&] { gate.wait(); });
  for (int i = 0; i < 100; ++i) pool.post([&] { ran.fetch_add(1); });
  ASSERT_TRUE(gate.reached(1));
  std::thread joiner([&] { pool.join(); });
  std::this_thread::sleep_for(milliseconds(20));
  gate.release();
  joiner.join();
  EXPECT_EQ(ran.load(), 100);
  pool.post([&] { ran.fetch_add(1); });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace rez::zavava_server
