// The memory hold of a process without a systemd scope, on real child
// processes that allocate past their limit, and the choice of where the
// hold's cgroup goes, on cgroup trees laid out in a temporary folder.
#include "terminals/terminal_scope/hold.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/testing.hpp"

namespace rez::terminal_scope {
namespace {

namespace fs = std::filesystem;

// How the child ended: `signal` is 0 unless it was signalled, and `code` is -1 unless it exited by
// itself.
struct Ended {
  bool signalled = false;
  int signal = 0, code = 0;
};

// python3 allocating `mib` MiB in 8 MiB pieces it writes to, started only
// once the parent has held it.
Ended run_held(std::uint32_t mib, const std::function<void(pid_t)>& hold) {
  // The child blocks on this pipe until the parent has called `hold` and written a byte. Without
  // the wait python3 could allocate before any limit is in place.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);
    // 200 MiB makes 25 pieces and 16 MiB makes 2. The list keeps them all in use, and a refused
    // allocation raises MemoryError, which ends python3 with code 1.
    const std::string code = "import sys\nb=[]\nfor i in range(" + std::to_string(mib / 8) +
                             "): b.append(b'x'*(8<<20))\nsys.exit(0)\n";
    ::execlp("python3", "python3", "-c", code.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(gate[0]);
  hold(pid);
  EXPECT_EQ(::write(gate[1], "g", 1), 1);
  ::close(gate[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  Ended e;
  e.signalled = WIFSIGNALED(status);
  e.signal = e.signalled ? WTERMSIG(status) : 0;
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return e;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(MemoryHold, AChildPastItsLimitIsEndedAndItsCgroupCountsTheKill) {
  struct Case {
    const char* what;
    bool cgroup;
    std::uint32_t allocate_mib;
    bool killed;           // the kernel's OOM killer ended it (SIGKILL)
    int code;              // else its exit code
    std::uint64_t kills;   // the hold's count afterwards
  };
  // The hard limit is 64 MiB in each row, so 200 MiB goes past it and 16 MiB leaves room for the
  // interpreter itself.
  const Case cases[] = {
      {"in a cgroup, past the limit", true, 200, true, 0, 1},
      {"in a cgroup, under the limit", true, 16, false, 0, 0},
      {"under the data limit, past it: the allocation is refused", false, 200, false, 1, 0},
      {"under the data limit, under it", false, 16, false, 0, 0},
  };
  // Asked once from the real machine; the rows that need a cgroup are skipped when there is none,
  // while the data limit rows still run.
  const auto parent = hold_parent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cgroup && !parent) {
      std::cout << "no writable memory cgroup on this machine: " << c.what << " is not run\n";
      continue;
    }
    // The process id in the name keeps test runs at the same time from sharing a folder and its
    // kill count.
    const std::string unit = "rez-test-hold-" + std::to_string(::getpid()) + ".scope";
    Hold h;
    const Ended e = run_held(c.allocate_mib, [&](pid_t pid) {
      auto got = contain(pid, unit, HoldLimits{std::nullopt, 64 * kMiB}, c.cgroup ? parent : std::nullopt);
      // A failed ASSERT leaves just the lambda, so run_held still opens the gate and reaps the
      // child. `h` then keeps its empty unit, and the check of the unit below fails too.
      ASSERT_TRUE(got) << got.error().message;
      h = *got;
    });
    EXPECT_EQ(h.kind == Hold::Kind::DataLimit, !c.cgroup);
    EXPECT_EQ(h.unit, c.cgroup ? unit : "RLIMIT_DATA");
    EXPECT_EQ(e.signalled, c.killed);
    if (c.killed) EXPECT_EQ(e.signal, SIGKILL);
    else EXPECT_EQ(e.code, c.code);
    // Counted from the value contain() read before the move, so kills from before do not show.
    EXPECT_EQ(oom_kills(h), c.kills);
    if (c.cgroup) {
      remember_hold(h);
      ASSERT_TRUE(held(unit));
      EXPECT_EQ(held(unit)->dir, h.dir);
      // The child has been reaped by now, so the cgroup holds no task and the kernel lets its
      // folder be removed.
      release_hold(unit);
      EXPECT_FALSE(held(unit));
      EXPECT_FALSE(fs::exists(h.dir)) << "an empty cgroup is removed";
    }
  }
}

// The test passes its own process id, which is harmless because contain() returns these errors
// before it moves or limits anything.
TEST(MemoryHold, NothingToHoldAndASoftLimitAloneWithoutACgroupAreRefused) {
  EXPECT_EQ(contain(::getpid(), "x.scope", HoldLimits{}, std::nullopt).error().message,
            "there is no memory limit to hold the process to");
  EXPECT_EQ(contain(::getpid(), "x.scope", HoldLimits{64 * kMiB, std::nullopt}, std::nullopt).error().message,
            "a soft memory limit needs a cgroup, and none can be made here");
  EXPECT_EQ(contain(0, "x.scope", HoldLimits{std::nullopt, 64 * kMiB}, std::nullopt).error().message, "there is no process to hold");
}

TEST(MemoryHold, TheCgroupGoesWhereTheMemoryControllerIs) {
  struct Case {
    const char* what;
    const char* self;                 // /proc/self/cgroup
    std::vector<const char*> files;   // files made under the mount, "path=text"
    std::optional<Hold::Kind> kind;
    const char* dir;                  // under the mount
  };
  // In the second row the unified line is found first, but its folder lists just hugetlb, so the
  // search goes on to the v1 line and ends at memory/box/a. The fourth row has no v1 line to go on
  // to, so there is no place at all.
  const Case cases[] = {
      {"unified at the root with memory", "0::/user.slice/kivd\n",
       {"user.slice/kivd/cgroup.controllers=cpu io memory pids\n"}, Hold::Kind::Cgroup2, "user.slice/kivd"},
      {"unified beside v1, memory on v1 only", "4:memory:/box/a\n0::/\n",
       {"unified/cgroup.controllers=hugetlb\n", "memory/box/a/memory.limit_in_bytes=9223372036854771712\n"},
       Hold::Kind::Cgroup1, "memory/box/a"},
      {"v1 among several controllers on one line", "3:cpu,memory:/c\n",
       {"memory/c/memory.limit_in_bytes=1\n"}, Hold::Kind::Cgroup1, "memory/c"},
      {"unified without memory and no v1", "0::/x\n", {"x/cgroup.controllers=cpu pids\n"}, std::nullopt, ""},
      {"no cgroup file", "", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir t;
    const fs::path mount = t.path() / "cg";
    fs::create_directories(mount);
    for (std::string f : c.files) {
      // The split is at the first "=", with the path before it and the file's text after it.
      const auto eq = f.find('=');
      const fs::path p = mount / f.substr(0, eq);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << f.substr(eq + 1);
    }
    // For the row with empty text the file is not made, so hold_parent meets a missing file.
    if (*c.self) std::ofstream(t.path() / "self") << c.self;
    const auto got = hold_parent(mount, t.path() / "self");
    // Has to stop the test on a mismatch, as c.kind is dereferenced below once `got` is set.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->dir, mount / c.dir);
  }
}

}  // namespace
}  // namespace rez::terminal_scope
