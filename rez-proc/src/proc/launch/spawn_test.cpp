#include "proc/launch/spawn.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

using namespace rez::launch;
using namespace std::chrono_literals;

namespace {

// Gone, or a zombie waiting for a parent that is not us.
bool process_ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

bool eventually_ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Starts sh, which starts a sleeping grandchild and prints its pid.
std::pair<Spawned, pid_t> start_tree() {
  auto s = spawn_in_job_blocking(Command("sh", {"-c", "sleep 30 & echo $!; wait"}));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  std::string line;
  char c;
  while (::read(s->child.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return {std::move(*s), static_cast<pid_t>(std::stol(line))};
}

}  // namespace

TEST(Spawn, RunsCapturesAndReportsStatus) {
  auto r = run(Command("sh", {"-c", "printf out; printf err >&2; exit 3"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status, (ExitStatus{true, 3, 0}));
  EXPECT_FALSE(r->timed_out);

  // Input is fed while output is read, larger than a pipe holds.
  const std::string big(300000, 'x');
  r = run(Command("cat"), {}, big);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_TRUE(r->status.success());

  // A child that never reads its input must not bring the caller down.
  r = run(Command("true"), {}, big);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());

  rez::testing::TempDir t;
  Command pwd("pwd");
  pwd.cwd = t.path();
  r = run(pwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, t.path().string() + "\n");
}

TEST(Spawn, RefusesWhatCannotStart) {
  auto r = spawn_in_job_blocking(Command("no-such-program-here"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), not_found_message("no-such-program-here"));

  rez::testing::TempDir t;
  rez::testing::write_file(t / "plain.txt", "not a program");
  r = spawn_in_job_blocking(Command((t / "plain.txt").string()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("could not start"), std::string::npos);

  Command bad_cwd("true");
  bad_cwd.cwd = t / "missing";
  r = spawn_in_job_blocking(bad_cwd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find((t / "missing").string()), std::string::npos);

  // An explicit PATH for the child is the one searched.
  rez::testing::write_file(t / "bin/hello", "#!/bin/sh\necho from-own-path\n");
  std::filesystem::permissions(t / "bin/hello", std::filesystem::perms::owner_all);
  Command own("hello");
  own.set_env("PATH", (t / "bin").string() + ":/usr/bin:/bin");
  auto out = run(own);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "from-own-path\n");
}

TEST(Spawn, EnvironmentDropsMachineTokenUnlessGiven) {
  rez::env::set_process("MACHINE_TOKEN", "secret");
  rez::env::set_process("H2_KEEP", "kept");
  auto r = run(Command("sh", {"-c", "echo \"${MACHINE_TOKEN-unset} $H2_KEEP ${H2_GONE-unset}\""}).remove_env("H2_GONE"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "unset kept unset\n");

  r = run(Command("sh", {"-c", "echo $MACHINE_TOKEN"}).set_env("MACHINE_TOKEN", "given"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "given\n");

  Command clean("/usr/bin/env");
  clean.clear_env = true;
  clean.set_env("ONLY", "1");
  r = run(clean);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ONLY=1\n");
  rez::env::unset_process("MACHINE_TOKEN");
  rez::env::unset_process("H2_KEEP");
}

TEST(Spawn, InheritedValuesReachChildrenWithoutWritingTheEnvironment) {
  rez::env::set_process("H3_PORT", "0");
  set_inherited("H3_PORT", "7500");
  set_inherited("H3_NEW", "a");
  set_inherited("H3_NEW", "b");  // the later value wins
  EXPECT_STREQ(std::getenv("H3_PORT"), "0");
  EXPECT_EQ(std::getenv("H3_NEW"), nullptr);
  EXPECT_EQ(inherited("H3_PORT"), std::optional<std::string>("7500"));
  EXPECT_EQ(inherited("H3_NEW"), std::optional<std::string>("b"));
  EXPECT_EQ(inherited("H3_NEITHER"), std::nullopt);

  auto r = run(Command("sh", {"-c", "echo \"$H3_PORT $H3_NEW\""}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "7500 b\n");
  // The command's own settings still win, and a cleared environment stays clear.
  r = run(Command("sh", {"-c", "echo $H3_PORT"}).set_env("H3_PORT", "own"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "own\n");
  Command clean("/usr/bin/env");
  clean.clear_env = true;
  r = run(clean);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  rez::env::unset_process("H3_PORT");
}

// A child's environment is copied while another thread writes variables
// through the seam (a test's set-up beside a running service): each write
// that adds a name may move the variable table, and a copy that walked the
// old one would read freed memory.
TEST(Spawn, EnvironmentCopyStandsBesideWritesOfOtherThreads) {
  rez::env::set_process("H4_SEEN", "yes");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i = (i + 1) % 400) {
      const std::string name = "H4_GROW_" + std::to_string(i);
      rez::env::set_process(name, std::string(64, 'x'));
      if (i % 7 == 0) rez::env::unset_process(name);
    }
  });
  int missing = 0;
  for (int i = 0; i < 3000; ++i) {
    const auto env = child_environment(Command("true"));
    if (std::find(env.begin(), env.end(), "H4_SEEN=yes") == env.end()) ++missing;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(missing, 0);
  for (int i = 0; i < 400; ++i) rez::env::unset_process("H4_GROW_" + std::to_string(i));
  rez::env::unset_process("H4_SEEN");
}

TEST(Spawn, TimeoutKillsTheTreeAndBoundsPipeWaits) {
  // The grandchild keeps stdout open; killing the group ends it too.
  RunLimits limits;
  limits.timeout = 300ms;
  limits.drain = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(Command("sh", {"-c", "echo started; sleep 30 & sleep 30"}), limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(took, 5s);

  // A child that ends while an escaped grandchild holds the pipe is not waited for forever.
  limits.timeout.reset();
  limits.drain = 200ms;
  const auto start2 = std::chrono::steady_clock::now();
  r = run(Command("sh", {"-c", "setsid sh -c 'echo $$ >&2; exec sleep 30' & echo done"}), limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 5s);
  if (!r->err.empty()) ::kill(static_cast<pid_t>(std::stol(r->err)), SIGKILL);
}

// Ending the job when the child ends lets a run return as soon as what the
// child left in its group holds the pipes, and only a process outside the
// group keeps them open until the drain runs out, which the run reports;
// leaving descendants keeps what the child started.
TEST(Spawn, EndingTheJobOnExitFreesThePipesOfItsGroup) {
  rez::testing::TempDir t;
  const auto pid_file = t / "left";
  RunLimits limits;
  limits.drain = 2s;
  limits.end_job_on_exit = true;
  auto start = std::chrono::steady_clock::now();
  auto r = run(Command("sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo done"}), limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "done\n");
  EXPECT_FALSE(r->still_open);
  EXPECT_TRUE(eventually_ended(static_cast<pid_t>(std::stol(rez::testing::read_file(pid_file)))));

  limits.drain = 300ms;
  const auto escaped = t / "escaped";
  start = std::chrono::steady_clock::now();
  // The child waits until the escaped one has left its group.
  r = run(Command("sh", {"-c", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + escaped.string() +
                                   "' & while [ ! -s '" + escaped.string() + "' ]; do sleep 0.05; done; echo done"}),
          limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_TRUE(r->still_open);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::kill(static_cast<pid_t>(std::stol(rez::testing::read_file(escaped))), SIGKILL);

  // Without the setting the same group keeps the pipes for the drain.
  limits.end_job_on_exit = false;
  r = run(Command("sh", {"-c", "sleep 30 & echo done"}), limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->still_open);

  // Leaving descendants instead (a client that starts a server on first
  // use): the server, which lets go of the pipes as a daemon does, outlives
  // the run; a run that passes its limit still takes its whole group down.
  limits.leave_descendants = true;
  const auto server_file = t / "server";
  const std::string server = "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > '" + server_file.string() + "'";
  r = run(Command("sh", {"-c", server + "; echo started"}), limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "started\n");
  const auto pid = static_cast<pid_t>(std::stol(rez::testing::read_file(server_file)));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_ended(pid)) << "the server went with the run";
  ::kill(pid, SIGKILL);
  limits.timeout = 300ms;
  std::filesystem::remove(server_file);
  r = run(Command("sh", {"-c", server + "; sleep 30"}), limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(eventually_ended(static_cast<pid_t>(std::stol(rez::testing::read_file(server_file)))));
}

// The stop flag of a dropped request ends the whole tree, as a time-out
// would, and says so apart from one.
TEST(Spawn, StopFlagEndsTheTreeLikeATimeOut) {
  rez::testing::TempDir t;
  const auto pid_file = t / "grandchild";
  RunLimits limits;
  limits.drain = 500ms;
  limits.stop = std::make_shared<std::atomic<bool>>(false);
  std::thread dropper([&] {
    // The request goes once the tree stands: its grandchild has written its pid.
    while (!std::filesystem::exists(pid_file) || std::filesystem::file_size(pid_file) == 0)
      std::this_thread::sleep_for(10ms);
    limits.stop->store(true);
  });
  auto r = run(Command("sh", {"-c", "echo started; sleep 60 & echo $! > '" + pid_file.string() + "'; wait"}), limits);
  dropper.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_TRUE(eventually_ended(static_cast<pid_t>(std::stol(rez::testing::read_file(pid_file)))));

  // A flag that never turns leaves the run alone.
  limits.stop = std::make_shared<std::atomic<bool>>(false);
  r = run(Command("sh", {"-c", "echo done"}), limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->stopped);
  EXPECT_TRUE(r->status.success());
}

TEST(Spawn, DiesWithTheSpawningThread) {
  pid_t pid = -1;
  std::thread([&] {
    Command c("sleep", {"30"});
    c.die_with_parent = true;
    c.out = c.err = Stdio::Null;
    auto s = spawn_in_job_blocking(c);
    ASSERT_TRUE(s) << s.error();
    pid = s->child.pid();
    release_job(s->job);
  }).join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually_ended(pid));
}

TEST(Spawn, DroppedGuardEndsTheWholeTree) {
  auto [s, grandchild] = start_tree();
  const pid_t child = s.child.pid();
  EXPECT_EQ(::getpgid(child), child);
  EXPECT_EQ(::getpgid(grandchild), child);
  { JobGuard drop = std::move(s.job); }
  auto st = s.child.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(eventually_ended(grandchild));
}

TEST(Spawn, KillTreeAndRelease) {
  auto [s, grandchild] = start_tree();
  ASSERT_TRUE(kill_tree(s.job));
  EXPECT_EQ(s.child.wait()->signal, SIGKILL);
  EXPECT_TRUE(eventually_ended(grandchild));
  EXPECT_TRUE(kill_tree(s.job));  // already ended: still success

  auto [kept, kept_grandchild] = start_tree();
  release_job(kept.job);
  { JobGuard drop = std::move(kept.job); }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(process_ended(kept.child.pid()));
  EXPECT_FALSE(process_ended(kept_grandchild));
  ::killpg(kept.child.pid(), SIGKILL);
  (void)kept.child.wait();
}

// A child dropped while it runs is reaped once it ends (no zombie stays),
// and the thread that reaps it holds no process's end back: the end stops
// and joins it at once.
TEST(Spawn, AChildDroppedWhileItRunsIsReapedAndHoldsNoExitBack) {
  pid_t pid = -1;
  {
    Command c("sleep", {"0.2"});
    c.out = c.err = Stdio::Null;
    auto s = spawn_in_job_blocking(c);
    ASSERT_TRUE(s) << s.error();
    pid = s->child.pid();
    release_job(s->job);
  }
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped) << "the dropped child stays a zombie";

  // A process of its own runs this test again up to the exit below, so the
  // reaping thread it stops at its end is its own.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        Command c("sleep", {"30"});
        c.out = c.err = Stdio::Null;
        c.die_with_parent = true;
        auto s = spawn_in_job_blocking(c);
        if (!s) std::_Exit(3);
        release_job(s->job);
        { Spawned drop = std::move(*s); }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(Spawn, TaskkillVerdicts) {
  EXPECT_TRUE(taskkill_verdict(0, "", 42));
  EXPECT_TRUE(taskkill_verdict(128, "ERROR: not found", 42));
  auto bad = taskkill_verdict(1, "  ERROR: Access is denied.\r\n", 42);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "taskkill /T /F /PID 42: ERROR: Access is denied.");
}

TEST(Spawn, ChildStartsWithDefaultSignals) {
  // A service commonly ignores SIGPIPE and blocks signals for a signal thread;
  // neither may leak into its children.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  for (bool die_with_parent : {false, true}) {
    Command pipe_cmd("sh", {"-c", "kill -PIPE $$; exit 0"});
    pipe_cmd.die_with_parent = die_with_parent;
    auto r = run(pipe_cmd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.signal, SIGPIPE) << die_with_parent;
    Command term_cmd("sh", {"-c", "kill -TERM $$; exit 0"});
    term_cmd.die_with_parent = die_with_parent;
    r = run(term_cmd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.signal, SIGTERM) << die_with_parent;
    // The spawning thread keeps its own mask: SIGTERM blocked, SIGINT not.
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGTERM), 1) << die_with_parent;
    EXPECT_EQ(sigismember(&now, SIGINT), 0) << die_with_parent;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(Spawn, ResolvesOnPathSkippingWhatCannotRun) {
  namespace fs = std::filesystem;
  rez::testing::TempDir t;
  rez::testing::write_file(t / "a/tool", "#!/bin/sh\n");  // not executable
  rez::testing::write_file(t / "b/tool", "#!/bin/sh\n");
  fs::permissions(t / "b/tool", fs::perms::owner_all);
  fs::create_directories(t / "a/dir-named-tool/tool");
  const std::string path = (t / "a").string() + ":" + (t / "a/dir-named-tool").string() + ":" + (t / "b").string();
  EXPECT_EQ(resolve_invocation("tool", {"x"}, path), Invocation::direct((t / "b/tool").string(), {"x"}));
  EXPECT_EQ(resolve_invocation("tool", {}, (t / "a").string()).kind, Invocation::Kind::Refused);

  // An empty entry does not stand for the working folder.
  const fs::path here = fs::current_path();
  fs::current_path(t / "b");
  EXPECT_EQ(resolve_program("tool", ":/nonexistent"), std::nullopt);
  EXPECT_EQ(resolve_program("./tool", ""), "./tool");  // a name with a folder part is taken as given
  fs::current_path(here);
}
