/*
 * Checks the memory reading against small fake proc and cgroup trees in a temporary folder, then
 * the worker count derived from it. Each later write changes an input of the same tree, so the
 * order of the steps matters. Both tests also read the real machine and need a working /proc
 * there.
 */
#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "governance/memory_probe/memory_probe.hpp"
#include "base/testing/testing.hpp"

namespace mp = rez::memory_probe;

namespace {

TEST(MemoryProbe, MeminfoWithinTheCgroupLimit) {
  rez::testing::TempDir dir;
  EXPECT_FALSE(mp::read_from(dir / "none", dir / "none").known);
  rez::testing::write_file(dir / "proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 1 kB\n");
  // There is no self/cgroup file yet, so the machine's figures pass through unchanged.
  auto plain = mp::read_from(dir / "proc", dir / "cg");
  EXPECT_TRUE(plain.known);
  EXPECT_EQ(plain.total, 16777216u);
  EXPECT_EQ(plain.available, 1u);
  rez::testing::write_file(dir / "proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
  rez::testing::write_file(dir / "proc/self/cgroup", "0::/user.slice/kivd.scope\n");
  rez::testing::write_file(dir / "cg/user.slice/kivd.scope/memory.max", "4294967296\n");
  rez::testing::write_file(dir / "cg/user.slice/kivd.scope/memory.current", "1073741824\n");
  // The limit of 4294967296 bytes is 4194304 KiB; less the 1073741824 bytes in use, 3145728 KiB
  // remain, below the machine's 8388608.
  auto held = mp::read_from(dir / "proc", dir / "cg");
  EXPECT_EQ(held.total, 4194304u);
  EXPECT_EQ(held.available, 3145728u);
  rez::testing::write_file(dir / "cg/user.slice/kivd.scope/memory.max", "max\n");
  EXPECT_EQ(mp::read_from(dir / "proc", dir / "cg").total, 16777216u);
  EXPECT_TRUE(mp::read().known);
}

// The workers a test run may start, by free memory and hardware threads;
// the service's own VITEST_MAX_WORKERS stands and none is added.
TEST(MemoryProbe, TestWorkersByFreeMemoryAndThreads) {
  struct Case {
    std::uint64_t free_mb;
    unsigned cores, workers;
  } cases[] = {
      {999, 16, 1}, {1000, 16, 1}, {3500, 16, 3}, {64000, 16, 8}, {64000, 4, 3}, {64000, 1, 1}, {64000, 0, 1}, {0, 32, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(mp::test_workers(c.free_mb, c.cores), c.workers) << c.free_mb << " " << c.cores;

  // An inherited value would make parallel_worker_limit return nothing, so it is cleared first;
  // the last line clears the one set here.
  rez::env::unset_process("VITEST_MAX_WORKERS");
  const auto capped = mp::parallel_worker_limit("a check run");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].first, "VITEST_MAX_WORKERS");
  EXPECT_GE(std::stoi(capped[0].second), 1);
  EXPECT_LE(std::stoi(capped[0].second), 8);
  rez::env::set_process("VITEST_MAX_WORKERS", "2");
  EXPECT_TRUE(mp::parallel_worker_limit("a check run").empty());
  rez::env::unset_process("VITEST_MAX_WORKERS");
}

}  // namespace
