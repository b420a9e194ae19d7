#include "base/parallel/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace par = rez::parallel;

TEST(Parallel, EveryIndexRunsOnceOverSeveralThreads) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 500u}) {
    std::vector<std::atomic<int>> runs(n);
    std::mutex m;
    std::set<std::thread::id> threads;
    par::for_each_index(
        n,
        [&](std::size_t i) {
          runs[i].fetch_add(1);
          std::lock_guard lk(m);
          threads.insert(std::this_thread::get_id());
        },
        4);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << n;
    EXPECT_LE(threads.size(), 4u);
  }
}

TEST(Parallel, AJobsExceptionReachesTheCallerAndStopsTheRest) {
  EXPECT_THROW(par::for_each_index(
                   1000, [&](std::size_t i) { if (i == 3) throw std::runtime_error("job 3 failed"); }, 4),
               std::runtime_error);
  // On the caller's thread alone the order is fixed: nothing after the failure runs.
  int ran = 0;
  EXPECT_THROW(par::for_each_index(
                   5,
                   [&](std::size_t i) {
                     ++ran;
                     if (i == 1) throw std::logic_error("job 1 failed");
                   },
                   1),
               std::logic_error);
  EXPECT_EQ(ran, 2);
}

// A batch on every core takes at least the threads of a default one, and
// no more than the machine has (four when it cannot tell).
TEST(Parallel, EveryCoreIsAtLeastTheDefault) {
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_GE(par::core_threads(), par::default_threads());
  EXPECT_EQ(par::core_threads(), cores == 0 ? 4u : cores);
}

// Each item on a thread of its own: every item once, results in item order,
// a failed item's slot false and the rest unharmed.
TEST(Parallel, EachItemOnItsOwnThreadKeepsTheItemsOrder) {
  for (std::size_t n : {0u, 1u, 3u, 12u}) {
    std::vector<std::size_t> out(n, 99);
    std::mutex m;
    std::set<std::thread::id> threads;
    auto ok = par::each_on_own_thread(n, [&](std::size_t i) {
      {
        std::lock_guard lk(m);
        threads.insert(std::this_thread::get_id());
      }
      if (i == 2) throw std::runtime_error("item 2 failed");
      out[i] = i * 10;
    });
    ASSERT_EQ(ok.size(), n);
    EXPECT_EQ(threads.size(), n);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ok[i], i != 2) << i;
      EXPECT_EQ(out[i], i == 2 ? 99 : i * 10) << i;
    }
  }
}

// Chunks of ceil(n / k): the sizes the callers rely on, one thread each.
TEST(Parallel, ChunksAreCeilOfTheCountOverTheParts) {
  struct Case {
    std::size_t n, parts;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {10, 4, {3, 3, 3, 1}},
      {5, 4, {2, 2, 1}},
      {64, 8, {8, 8, 8, 8, 8, 8, 8, 8}},
      {65, 8, {9, 9, 9, 9, 9, 9, 9, 2}},
      {25, 3, {9, 9, 7}},
      {2, 4, {1, 1}},
  };
  for (const auto& c : cases) {
    const std::size_t chunk = par::ceil_div(c.n, c.parts);
    std::vector<std::size_t> sizes(par::ceil_div(c.n, chunk), 0);
    std::mutex m;
    std::set<std::thread::id> threads;
    auto ok = par::each_chunk_on_own_thread(c.n, chunk, [&](std::size_t from, std::size_t to) {
      std::lock_guard lk(m);
      threads.insert(std::this_thread::get_id());
      sizes[from / chunk] = to - from;
    });
    EXPECT_EQ(sizes, c.sizes) << c.n << "/" << c.parts;
    EXPECT_EQ(ok, std::vector<bool>(c.sizes.size(), true)) << c.n << "/" << c.parts;
    EXPECT_EQ(threads.size(), c.sizes.size()) << c.n << "/" << c.parts;
  }
  EXPECT_EQ(par::ceil_div(0, 3), 0u);
  EXPECT_EQ(par::ceil_div(7, 7), 1u);
  EXPECT_EQ(par::ceil_div(8, 7), 2u);
  try {
    (void)par::each_chunk_on_own_thread(3, 0, [](std::size_t, std::size_t) {});
    ADD_FAILURE() << "a chunk of 0 was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), par::kZeroChunk);
  }
}

// A scope ends only after its workers: a worker nobody joined that failed
// fails the scope; one the body joined is the body's to settle; the body's
// own failure wins over both.
TEST(Parallel, AScopeWaitsForItsWorkersAndSaysWhoFailed) {
  auto what = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  std::atomic<int> ended{0};
  EXPECT_EQ(what([&] {
              par::workers(5, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++ended;
              });
            }),
            "");
  EXPECT_EQ(ended.load(), 5);
  ended = 0;
  EXPECT_EQ(what([&] {
              par::workers(3, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (ended.fetch_add(1) == 0) throw 7;  // not even an exception type
              });
            }),
            par::kWorkerPanicked);
  EXPECT_EQ(ended.load(), 3);  // the failure waited for the others
  EXPECT_EQ(what([&] {
              par::scope([](par::Scope& s) {
                auto w = s.spawn([] { throw std::runtime_error("mine"); });
                EXPECT_FALSE(w.join());
              });
            }),
            "");
  EXPECT_EQ(what([&] {
              par::scope([](par::Scope& s) {
                s.spawn([] { throw std::runtime_error("worker"); });
                throw std::logic_error("the body");
              });
            }),
            "the body");
  EXPECT_EQ(what([] { par::workers(0, [] {}); }), "");
  std::atomic<std::size_t> seen{0};
  EXPECT_EQ(what([&] {
              par::chunks_on_own_threads(10, 3, [&](std::size_t from, std::size_t to) {
                seen += to - from;
                if (from == 9) throw std::runtime_error("the last chunk");
              });
            }),
            par::kWorkerPanicked);
  EXPECT_EQ(seen.load(), 10u);
  EXPECT_EQ(what([] { par::chunks_on_own_threads(1, 0, [](std::size_t, std::size_t) {}); }), par::kZeroChunk);
}

}  // namespace

// Recursion far past an ordinary thread's 8 MiB: each frame holds 4 KiB.
static std::size_t deep_frames_parallel_test(std::size_t n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  if (n == 0) return frame[0];
  return deep_frames_parallel_test(n - 1) + 1 + (frame[0] & 0);
}

// The large-stack worker: deep recursion fits in its 64 MiB, its result
// comes back, and a worker whose work throws gives no result, never a throw.
TEST(Parallel, ALargeStackWorkerRunsDeepWorkAndSettlesItsFailure) {
  EXPECT_EQ(par::kLargeStack, 67108864u);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran;
  auto deep = par::on_large_stack_value([&] {
    ran = std::this_thread::get_id();
    return deep_frames_parallel_test(12000);  // about 48 MiB of frames
  });
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, 12000u);
  EXPECT_NE(ran, caller);
  EXPECT_FALSE(par::on_large_stack([] { throw std::runtime_error("stopped"); }));
  EXPECT_FALSE(par::on_large_stack_value([]() -> int { throw 7; }).has_value());
  EXPECT_TRUE(par::on_large_stack([] {}));
  // A stack no thread can have: no start, no result.
  EXPECT_FALSE(par::on_large_stack([] {}, std::size_t{1} << 62));
}
