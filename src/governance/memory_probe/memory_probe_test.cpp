#include <gtest/gtest.h>

#include "governance/memory_probe/memory_probe.hpp"
#include "base/testing/testing.hpp"

namespace mp = rez::memory_probe;

namespace {

TEST(MemoryProbe, MeminfoWithinTheCgroupLimit) {
  rez::testing::TempDir dir;
  EXPECT_FALSE(mp::read_from(dir / "none", dir / "none").known);
  rez::testing::write_file(dir / "proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 1 kB\n");
  auto plain = mp::read_from(dir / "proc", dir / "cg");
  EXPECT_TRUE(plain.known);
  EXPECT_EQ(plain.total, 16777216u);
  EXPECT_EQ(plain.available, 1u);
  rez::testing::write_file(dir / "proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
  rez::testing::write_file(dir / "proc/self/cgroup", "0::/user.slice/kivd.scope\n");
  rez::testing::write_file(dir / "cg/user.slice/kivd.scope/memory.max", "4294967296\n");
  rez::testing::write_file(dir / "cg/user.slice/kivd.scope/memory.current", "1073741824\n");
  auto held = mp::read_from(dir / "proc", dir / "cg");
  EXPECT_EQ(held.total, 4194304u);
  EXPECT_EQ(held.available, 3145728u);
  rez::testing::write_file(dir / "cg/user.slice/kivd.scope/memory.max", "max\n");
  EXPECT_EQ(mp::read_from(dir / "proc", dir / "cg").total, 16777216u);
  EXPECT_TRUE(mp::read().known);
}

}  // namespace
