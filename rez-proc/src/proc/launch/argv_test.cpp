// Argument lists to what is started, prepared commands, the variables a
// child may get, and a child stopped with what it started.
#include "proc/launch/argv.hpp"
#include "proc/alive/alive.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace rez::proc {
namespace {

namespace fs = std::filesystem;

// A scratch folder holding one runnable script named tool, removed together with the object. The
// process id in its name keeps test processes that run at the same time apart.
struct ArgvFolder {
  fs::path dir = fs::temp_directory_path() / ("argv-test-" + std::to_string(::getpid()));
  ArgvFolder() {
    fs::create_directories(dir);
    // The script needs its execute bits set afterwards: the launcher's probe asks for X_OK and
    // would pass over a plain file.
    std::ofstream(dir / "tool") << "#!/bin/sh\nexit 0\n";
    ::chmod((dir / "tool").c_str(), 0755);
  }
  ~ArgvFolder() { fs::remove_all(dir); }
};

TEST(RunArgv, ProgramsOnTheChildsPathAndTheirSentences) {
  ArgvFolder f;
  auto found = run_argv({"tool", "-v"}, f.dir.string());
  ASSERT_TRUE(found) << found.error().message;
  // The bare name comes back as the full path of the file in the folder, and the arguments no
  // longer include the program name.
  EXPECT_EQ(found->program, (f.dir / "tool").string());
  EXPECT_EQ(found->args, std::vector<std::string>{"-v"});
  EXPECT_EQ(run_argv({}, f.dir.string()).error().message, "there is no command to run");
  EXPECT_EQ(run_argv({"no-such-tool-here"}, f.dir.string()).error().message,
            "`no-such-tool-here` was not found on this computer's PATH, so it cannot be started. Install it (or add "
            "its folder to the PATH), then try again.");
}

TEST(PreparedCommands, PathAndTheVariablesAChildMayGet) {
  launch::Command set("x");
  // The mixed-case Path must still be found, behind an unrelated variable that is skipped.
  set.set_env("HOME", "/h").set_env("Path", "/a:/b");
  EXPECT_EQ(command_path(set), "/a:/b");
  launch::Command removed("x");
  removed.remove_env("PATH");
  EXPECT_FALSE(command_path(removed));
  EXPECT_FALSE(command_path(launch::Command("x")));
  // Where nothing needs resolving the command comes back as it was.
  auto same = relaunch(set);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->program, "x");
  EXPECT_EQ(same->env, set.env);

  // Each row is a name, the caller's list, whether the built-in names count, and the expected
  // answer. The two rows for home show that the flag also changes the comparison: without it HOME
  // no longer matches home.
  const struct {
    const char* name;
    std::vector<std::string> allowed;
    bool builtin, ok;
  } cases[] = {
      {"systemroot", {}, true, true},      {"SystemRoot", {}, false, false}, {"SystemRoot", {"SystemRoot"}, false, true},
      {"home", {"HOME"}, true, true},       {"home", {"HOME"}, false, false}, {"PROCESSOR_ARCHITECTURE", {}, true, true},
      {"SECRET", {"HOME"}, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(env_name_allowed(c.name, c.allowed, c.builtin), c.ok) << c.name;
  EXPECT_EQ(builtin_env_names().size(), 18u);
}

TEST(KillTree, TheGroupGoesAndWithoutItTheChild) {
  // A shell that leaves a sleeping child in its group: the group's end takes both.
  launch::Command cmd("/bin/sh", {"-c", "sleep 30 & echo $! ; wait"});
  auto spawned = launch::spawn_in_job_blocking(cmd);
  ASSERT_TRUE(spawned) << spawned.error();
  // The last byte stays zero so that std::stol finds an end; it reads the digits the shell echoed
  // and stops at the newline.
  char buf[64] = {};
  ASSERT_GT(::read(spawned->child.stdout_fd(), buf, sizeof buf - 1), 0);
  const pid_t grandchild = static_cast<pid_t>(std::stol(buf));
  kill_tree(spawned->child, &spawned->job);
  auto st = spawned->child.wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  // Gone: ended, whether or not its new parent has collected it yet.
  const auto grandchild_id = static_cast<std::uint32_t>(grandchild);
  // The grandchild is not ours to wait for, so it is polled: up to 100 looks 20 ms apart, about
  // two seconds.
  for (int i = 0; i < 100 && process::is_alive(grandchild_id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process::is_alive(grandchild_id));

  auto alone = launch::spawn_in_job_blocking(launch::Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(alone);
  // With no job only the child itself is signalled, and its status must name SIGKILL.
  kill_tree(alone->child, nullptr);
  auto ended = alone->child.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
}

}  // namespace
}  // namespace rez::proc
