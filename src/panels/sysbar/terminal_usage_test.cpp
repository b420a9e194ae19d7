// One terminal's usage: finding the terminal, walking its process tree,
// summing it, the context report, and a tree of real child processes.
#include "panels/sysbar/terminal_usage.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/testing.hpp"

// POSIX leaves this declaration to the program; posix_spawn below passes it on so the shell
// inherits the test's environment.
extern char** environ;

using namespace rez;
using namespace rez::sysbar;
namespace fs = std::filesystem;

namespace {

// An empty exit means the terminal is still running, which is what the lookup ranks first.
pty::TerminalInfo term(std::string id, std::optional<std::string> tab, std::optional<int> exit, std::int64_t started,
                       std::string terminal_id = "", std::uint32_t pid = 100) {
  pty::TerminalInfo t;
  t.id = std::move(id);
  t.terminal_id = std::move(terminal_id);
  t.tab_id = std::move(tab);
  t.exit_code = exit;
  t.started_at = started;
  t.pid = pid;
  return t;
}

// A start of 0 stands for an unknown start time, which switches off the check that a child is not
// older than its parent.
machine::Process proc_terminal_usage(std::uint32_t pid, std::optional<std::uint32_t> parent, std::uint64_t start,
                      std::uint64_t rss = 0, double cpu = 0) {
  machine::Process p;
  p.pid = pid;
  p.name = "p" + std::to_string(pid);
  p.parent = parent;
  p.start_secs = start;
  p.rss_bytes = rss;
  p.cpu = cpu;
  return p;
}

// Keeps the order of the input, so comparing the result also checks the order of the walk.
std::vector<std::uint32_t> pids(const std::vector<machine::Process>& ps) {
  std::vector<std::uint32_t> out;
  for (const auto& p : ps) out.push_back(p.pid);
  return out;
}

}  // namespace

// Each row isolates one rule of the lookup. "tab-a" finds the running t2 although t1 started
// later, "agent-builder" is translated to "seat-builder", and "agent-x" is found under its own id
// before any translation is tried.
TEST(SysbarTerminalUsage, FindsByTabThenIdThenSeat) {
  const std::vector<pty::TerminalInfo> ts = {
      term("t1", "tab-a", 0, 500),        // exited, started later
      term("t2", "tab-a", std::nullopt, 100),  // running
      term("t3", "tab-b", std::nullopt, 100),
      term("t4", "tab-b", std::nullopt, 300),
      term("t5", "tab-b", std::nullopt, 300),  // a full tie with t4: the later in the list
      term("t6", std::nullopt, std::nullopt, 0, "pty-6"),
      term("seat-builder", std::nullopt, std::nullopt, 0),
      term("agent-x", std::nullopt, std::nullopt, 0),
      term("t9", "t6", 1, 0),  // a tab id that is another terminal's id wins
  };
  struct Case {
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"tab-a", "t2"},
      {"tab-b", "t5"},
      {"t6", "t9"},
      {"pty-6", "t6"},
      {"t3", "t3"},
      {"agent-builder", "seat-builder"},
      {"agent-x", "agent-x"},
      {"agent-", std::nullopt},
      {"agent-nobody", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_terminal(ts, c.id);
    // The id is passed on as the failure text because all rows share this one check.
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.want) << c.id;
  }
}

TEST(SysbarTerminalUsage, ProcessTreeWalk) {
  const std::vector<machine::Process> ps = {
      proc_terminal_usage(1, std::nullopt, 10),
      proc_terminal_usage(10, 1, 100),
      proc_terminal_usage(11, 10, 101),
      proc_terminal_usage(12, 10, 99),   // started before its parent: a reused pid, not a child
      proc_terminal_usage(13, 11, 0),    // unknown start: kept
      proc_terminal_usage(14, 14, 200),  // its own parent
      proc_terminal_usage(15, 13, 150),
      proc_terminal_usage(16, 10, 100),
  };
  // From 10 the walk adds 11 and 16 and skips 12. Then 11 adds 13, 16 adds nothing, and 13 adds
  // 15, whose start of 150 cannot be compared with its parent's unknown one.
  EXPECT_EQ(pids(process_tree(10, ps)), (std::vector<std::uint32_t>{10, 11, 16, 13, 15}));
  // A process that is its own parent must appear once and must not keep the walk going.
  EXPECT_EQ(pids(process_tree(14, ps)), (std::vector<std::uint32_t>{14}));
  EXPECT_TRUE(process_tree(99, ps).empty());

  std::vector<machine::Process> chain;
  // One child per parent makes the tree grow by one each round, so the size check stops it at
  // exactly 4096; a wider tree could end above that.
  for (std::uint32_t i = 1; i <= 5000; ++i) chain.push_back(proc_terminal_usage(i, i == 1 ? std::nullopt : std::optional(i - 1), 0));
  EXPECT_EQ(process_tree(1, chain).size(), 4096u);
}

TEST(SysbarTerminalUsage, TreeSums) {
  machine::Sample s;
  s.cores = 0;
  // Pids 2 to 6 hang below pid 1 at two depths, while pid 7 has a parent outside the tree. Its 50
  // MB would be obvious in the sum if it were counted by mistake.
  s.processes = {proc_terminal_usage(1, std::nullopt, 0, 1 << 20), proc_terminal_usage(2, 1, 0, 3ull << 20, 12.34), proc_terminal_usage(3, 1, 0, 2ull << 20, 0.02),
                 proc_terminal_usage(4, 2, 0, 5ull << 20, 1.0),    proc_terminal_usage(5, 2, 0, 1ull << 20),        proc_terminal_usage(6, 3, 0, 1ull << 19),
                 proc_terminal_usage(7, 99, 0, 50ull << 20)};
  auto u = tree_usage(1, s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pid, 1u);
  EXPECT_EQ(u->processes, 6u);
  // The sizes are 1 + 3 + 2 + 5 + 1 + 0.5 = 12.5 MB, cut to 12 only after summing.
  EXPECT_EQ(u->rss_mb, 12u);
  // The processes carry processor figures, but the sample does not mark them valid, so none is
  // reported.
  EXPECT_FALSE(u->cpu);
  EXPECT_FALSE(u->memory_total_mb);
  EXPECT_EQ(u->cores, 1u);
  std::vector<std::uint32_t> top;
  for (const auto& t : u->top) {
    top.push_back(t.pid);
    EXPECT_EQ(t.cpu, 0.0);
  }
  // Pids 1 and 5 both hold 1 MB and keep their walk order; pid 6 with half a megabyte is the sixth
  // and is left out.
  EXPECT_EQ(top, (std::vector<std::uint32_t>{4, 2, 3, 1, 5}));

  s.cpu_valid = true;
  s.cores = 4;
  s.memory = machine::MemoryStatus{16ull << 30, 1, 0, 0, 0};
  u = tree_usage(1, s);
  ASSERT_TRUE(u);
  // 12.34 + 0.02 + 1.0 = 13.36 gives 13.4. Rounding each process first would give 13.3.
  EXPECT_EQ(u->cpu, 13.4);
  EXPECT_EQ(u->memory_total_mb, 16384u);
  EXPECT_EQ(u->cores, 4u);
  EXPECT_FALSE(tree_usage(42, s));
}

// The reports are 10 to 400 seconds old and the terminal started 300 seconds ago. The newest names
// another tab and the next is cut-off JSON, so the search must pass over both, take the 30-second
// match and never reach the 40-second one.
TEST(SysbarTerminalUsage, ContextFromTheNewestReportSinceTheStart) {
  rez::testing::TempDir d;
  const fs::path loaded = d / "root/.rez-catalog/loaded";
  auto now = fs::file_time_type::clock::now();
  auto report = [&](const char* name, const std::string& body, int ago_s) {
    rez::testing::write_file(loaded / name, body);
    // Sets the age explicitly, because files written in quick succession would not have a
    // dependable order.
    fs::last_write_time(loaded / name, now - std::chrono::seconds(ago_s));
  };
  report("new-other.json", R"({"tab":"other","context":{"percent":1}})", 10);
  report("broken.json", R"({"tab":)", 20);
  report("match.json", R"({"tab":"tab-7","context":{"percent":42.5,"tokens":85000}})", 30);
  report("older-match.json", R"({"tab":"tab-7","context":{"percent":10}})", 40);
  report("before-start.json", R"({"tab":"agent-q","context":{"window":1}})", 400);

  const std::int64_t wall_now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto no_tree = [](std::uint32_t) { return std::optional<TerminalUsage>(); };
  // The requested id and the tab differ on purpose: "tab-7" matches the recent reports, "agent-q"
  // only the one from before the start.
  TerminalQuery q{"agent-q", "tab-7", 4242, true, wall_now - 300'000};
  auto r = terminal_reading(d / "root", q, no_tree);
  EXPECT_EQ(json::to_json(r),
            R"({"id":"agent-q","pid":4242,"tree":null,"context":{"percent":42.5,"tokens":85000},"exited":false})");

  // The report written before the terminal started is never used.
  q.tab_id.reset();
  // With the tab gone, "agent-q" is the only name left to match, and its single report is 400
  // seconds old against a start 300 seconds ago.
  r = terminal_reading(d / "root", q, no_tree);
  EXPECT_FALSE(r.context);

  // An exited terminal: no tree, no context, its pid kept.
  q = TerminalQuery{"agent-q", "tab-7", 4242, false, 0};
  // Records whether the tree reader was called at all, since an empty tree alone would not show
  // that it was skipped. The start is 0 here, so it is the exited state and not a report's age
  // that leaves the context empty.
  bool asked = false;
  r = terminal_reading(d / "root", q, [&](std::uint32_t) {
    asked = true;
    return std::optional<TerminalUsage>();
  });
  EXPECT_FALSE(asked);
  EXPECT_EQ(json::to_json(r), R"({"id":"agent-q","pid":4242,"tree":null,"context":null,"exited":true})");

  // No terminal at all.
  EXPECT_EQ(json::to_json(terminal_usage(d / "root", "nope", {})),
            R"({"id":"nope","pid":null,"tree":null,"context":null,"exited":false,"notRunning":true})");
}

// Checks the walk against live processes, where the children appear some time after the shell
// starts, so the sample is repeated until the tree has settled.
TEST(SysbarTerminalUsage, ARealProcessTree) {
  // A shell that starts two sleeping children: the tree holds all three.
  std::string script = "sleep 30 & sleep 30 & wait";
  std::vector<std::string> args = {"/bin/sh", "-c", script};
  // posix_spawn wants writable char pointers ending in a null pointer. They point into these
  // strings, so args must not change once argv is filled.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so one kill ends all three
  const int rc = posix_spawn(&child, "/bin/sh", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  std::optional<TerminalUsage> u;
  // Gives up after 400 tries with 10 ms pauses, at least four seconds; the checks below then
  // report whatever was last seen.
  for (int i = 0; i < 400; ++i) {
    machine::Sampler fresh;  // a sampler of our own so every try reads /proc afresh
    u = tree_usage(static_cast<std::uint32_t>(child), fresh.sample());
    // Both children counted and both past their exec: a child the shell
    // has forked but not yet turned into sleep is still named "sh".
    auto sleeps = [&] {
      // Counting in top is enough, because it holds up to five processes and the tree has three.
      return u ? std::count_if(u->top.begin(), u->top.end(), [](const auto& t) { return t.name == "sleep"; }) : 0;
    };
    if (u && u->processes == 3 && sleeps() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Comes before the assertions, which return from the test on failure and would leave the
  // sleeping processes behind. The negative pid addresses the whole group, and waitpid then reaps
  // the shell.
  if (child > 0) {
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(u);
  EXPECT_EQ(u->processes, 3u);
  EXPECT_EQ(u->pid, static_cast<std::uint32_t>(child));
  EXPECT_FALSE(u->cpu) << "one refresh gives no processor figures";
  ASSERT_TRUE(u->memory_total_mb);
  std::vector<std::string> names;
  for (const auto& t : u->top) names.push_back(t.name);
  // The top list is ordered by memory, which varies from run to run, so the names are sorted
  // before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sh", "sleep", "sleep"}));
}
