#include "base/parallel/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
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

}  // namespace
