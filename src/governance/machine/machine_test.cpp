// The machine readings over a /proc tree written by the test, and once over
// the real /proc.
#include "governance/machine/machine.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

using namespace rez;
using rez::testing::write_file;
namespace fs = std::filesystem;

namespace {

// 12000000 of 16000000 kB are not available, which makes the 75 percent expected below. The
// MemFree, Buffers and HugePages_Total lines must change nothing.
const char* kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    4000000 kB\n"
    "Buffers:          100000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1500000 kB\n"
    "HugePages_Total:       0\n";

// A stat line as the kernel writes it: fields 3 to 24 after the name.
std::string pid_stat(std::uint32_t pid, const std::string& name, std::uint32_t ppid, std::uint64_t utime,
                     std::uint64_t stime, std::uint64_t start, std::uint64_t rss_pages) {
  // The fixed numbers hold the places between the arguments, so that utime and stime land in
  // fields 14 and 15, the start in 22 and the pages in 24. Adding or dropping one would shift what
  // the reader picks up.
  return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 " +
         std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) +
         " 123456789 " + std::to_string(rss_pages) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
}

std::string proc_stat(std::uint64_t user, std::uint64_t idle) {
  // Only user and idle are set, so busy equals user and the total is their sum. The two cpuN lines
  // give the processor count, and their own figures are not used.
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0 0 0\n"
         "intr 1 2 3\nbtime 1700000000\nprocesses 99\n";
}

}  // namespace

// The second case has more memory available than in total and must give a load of 0. The third
// lacks MemAvailable, and MemFree does not stand in for it.
TEST(Machine, MemoryStatusFromMeminfo) {
  rez::testing::TempDir d;
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<machine::MemoryStatus> want;
  } cases[] = {
      {kMeminfo, machine::MemoryStatus{16000000ull * 1024, 4000000ull * 1024, 2000000ull * 1024, 1500000ull * 1024, 75}},
      {"MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", machine::MemoryStatus{1000 * 1024, 2000 * 1024, 0, 0, 0}},
      {"MemTotal: 1000 kB\nMemFree: 500 kB\n", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own folder, so the one without a file cannot find the file of an earlier
    // case.
    fs::path proc = d / ("p" + std::to_string(n++));
    fs::create_directories(proc);
    if (c.text) write_file(proc / "meminfo", c.text);
    EXPECT_EQ(machine::memory_status(proc), c.want) << (c.text ? c.text : "(missing)");
  }
}

TEST(Machine, LoadAverageIsTheFirstThreeNumbers) {
  rez::testing::TempDir d;
  write_file(d / "a/loadavg", "0.52 1.58 12.00 2/467 12345\n");
  // One unreadable word refuses the whole reading, even with good numbers around it.
  write_file(d / "b/loadavg", "0.52 x 1\n");
  write_file(d / "c/loadavg", "0.52\n");
  auto a = machine::load_average(d / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::array<double, 3>{0.52, 1.58, 12.0}));
  EXPECT_FALSE(machine::load_average(d / "b"));
  EXPECT_FALSE(machine::load_average(d / "c"));
  EXPECT_FALSE(machine::load_average(d / "missing"));
}

TEST(Machine, SampleRefreshesAtMostOnceASecondAndMeasuresBetweenRefreshes) {
  rez::testing::TempDir d;
  const fs::path proc = d / "proc";
  write_file(proc / "meminfo", kMeminfo);
  // The starting point is 1000 busy ticks out of 2000.
  write_file(proc / "stat", proc_stat(1000, 1000));
  write_file(proc / "1/stat", pid_stat(1, "init", 0, 10, 10, 1, 100));
  // The ") (" inside the name would shift every field if the reader stopped at the first closing
  // parenthesis.
  write_file(proc / "42/stat", pid_stat(42, "odd) (name", 1, 100, 0, 500, 25));
  write_file(proc / "77/stat", pid_stat(77, "reused", 1, 0, 0, 900, 1));
  // The contents are a valid stat line, so only the folder's name keeps it out of the list.
  write_file(proc / "self/stat", pid_stat(42, "not a pid folder", 1, 0, 0, 0, 0));
  // Has too few fields after the name, so the process is left out instead of listed with zeros.
  write_file(proc / "100/stat", "100 (cut short) S 1 2\n");
  fs::create_directories(proc / "101");  // ended between listing and reading

  std::int64_t now = 50'000;
  // The clock reads now by reference, so the test moves time by changing the variable. Fixed
  // ticks, page size and thread count keep the results apart from the real machine.
  machine::Sampler s(machine::Sampler::Options{proc, [&] { return now; }, 100, 4096, 1});

  auto first = s.sample();
  EXPECT_EQ(first.refreshes, 1u);
  EXPECT_FALSE(first.cpu_valid);
  EXPECT_EQ(first.cpu, 0.0);
  EXPECT_EQ(first.cores, 2u) << "two cpuN lines beat one offered thread";
  ASSERT_TRUE(first.memory);
  EXPECT_EQ(first.memory->total, 16000000ull * 1024);
  // Of the six folders only 1, 42 and 77 remain. They are sorted by pid, so index 1 is pid 42
  // throughout.
  ASSERT_EQ(first.processes.size(), 3u);
  const auto& odd = first.processes[1];
  EXPECT_EQ(odd.pid, 42u);
  EXPECT_EQ(odd.name, "odd) (name");
  EXPECT_EQ(odd.parent, 1u);
  EXPECT_EQ(odd.rss_bytes, 25u * 4096);
  // 500 start ticks at 100 a second are 5 seconds after the boot time.
  EXPECT_EQ(odd.start_secs, 1700000000u + 5);
  EXPECT_EQ(odd.cpu, 0.0);
  EXPECT_EQ(first.processes[0].parent, std::nullopt) << "parent pid 0 is no parent";

  // Half a second later nothing is read again, whatever changed.
  write_file(proc / "stat", proc_stat(1300, 1100));
  // 150 + 20 ticks against 100 before makes the 70 ticks measured later.
  write_file(proc / "42/stat", pid_stat(42, "odd) (name", 1, 150, 20, 500, 25));
  // The start moves from 900 to 950 under the same pid. Without that check the 50 ticks would show
  // as a third of a core.
  write_file(proc / "77/stat", pid_stat(77, "reused", 1, 50, 0, 950, 1));
  now += 500;
  auto early = s.sample();
  EXPECT_EQ(early.refreshes, 1u);
  EXPECT_EQ(early.processes[1].cpu, 0.0);

  // A whole second after the first refresh the figures are valid: 300 of
  // 400 ticks were busy; pid 42 used 70 ticks (0.7 s) in 1.5 s of the
  // clock; pid 77 is another process than before and has no figure yet.
  now += 1000;
  // The clock stands 1500 ms after the first refresh; the early call did not refresh, so it did
  // not restart the interval.
  auto second = s.sample();
  EXPECT_EQ(second.refreshes, 2u);
  EXPECT_TRUE(second.cpu_valid);
  // Busy went from 1000 to 1300 and the total from 2000 to 2400.
  EXPECT_DOUBLE_EQ(second.cpu, 75.0);
  EXPECT_NEAR(second.processes[1].cpu, 70.0 / 1.5, 1e-9);
  EXPECT_EQ(second.processes[2].pid, 77u);
  EXPECT_EQ(second.processes[2].cpu, 0.0);

  // The memory status is read on every copy; a gone file gives none.
  fs::remove(proc / "meminfo");
  // No time has passed since the last refresh, so this also shows that a copy without a refresh
  // does not repeat the old memory figures.
  EXPECT_FALSE(s.sample().memory);
}

// Needs a mounted /proc. The values are unknown beforehand, so the test looks up its own process
// and compares it with what the system says by other ways.
TEST(Machine, TheRealMachine) {
  auto mem = machine::memory_status();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 0u);
  EXPECT_TRUE(machine::load_average());
  auto s = machine::sample();
  EXPECT_GE(s.cores, 1u);
  ASSERT_TRUE(s.memory);
  const auto me = static_cast<std::uint32_t>(::getpid());
  auto it = std::find_if(s.processes.begin(), s.processes.end(), [&](const auto& p) { return p.pid == me; });
  ASSERT_NE(it, s.processes.end());
  // The comm file ends in a line break, which the name cut from the stat line does not have.
  EXPECT_EQ(it->name + "\n", rez::testing::read_file("/proc/self/comm"));
  EXPECT_GT(it->rss_bytes, 0u);
  EXPECT_EQ(it->parent, static_cast<std::uint32_t>(::getppid()));
  // The floor shows that the boot time was added: the seconds since boot alone would be a far
  // smaller number.
  EXPECT_GT(it->start_secs, 1'600'000'000u);
}
