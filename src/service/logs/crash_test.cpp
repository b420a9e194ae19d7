#include "base/env/env.hpp"
#include "service/logs/crash.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/testing/sanitizers.hpp"
#include "base/testing/testing.hpp"

using namespace rez;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : fs::directory_iterator(dir)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Under the address sanitizer its own handler, which the hook hands over
// to, ends the process with an exit status instead of the signal.
#if defined(REZ_ADDRESS_SANITIZER)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs `crash` in a child process whose log folder is `logs` and whose
// standard error goes to `err`, the hook installed; gives the signal that
// ended the child (0 when it exited).
int crash_child(const fs::path& logs, const fs::path& err, void (*crash)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rez::env::set_process("REZ_LOG_DIR", logs.c_str());
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    // No core files from the crashes this test makes on purpose.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    logs::install_crash_hook("9.9.9");
    crash();
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

void throw_on_a_worker() {
  std::thread t([] {
    pthread_setname_np(pthread_self(), "crash-worker");
    throw std::runtime_error("boom");
  });
  t.join();
}

void segv_on_a_worker() {
  std::thread t([] {
    pthread_setname_np(pthread_self(), "crash-worker");
    ::pthread_kill(pthread_self(), SIGSEGV);
  });
  t.join();
}

// A read of a page that may not be read: a real fault (not a null pointer,
// which the undefined-behaviour sanitizer would catch first).
void bad_read_on_main() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  volatile int* nowhere = static_cast<int*>(page);
  (void)*nowhere;
}

void throw_a_number() {
  std::thread t([] { throw 42; });
  t.join();
}

}  // namespace

TEST(CrashFiles, TheNewestTwentyAreKept) {
  struct Case {
    std::vector<std::string> files;
    std::size_t keep;
    std::vector<std::string> left;
  } cases[] = {
      // Numbers, not names, order them; a name without a number counts as 0
      // and goes first; other files are never touched.
      {{"crash-9.txt", "crash-10.txt", "crash-100.txt", "crash-notes.txt", "app-2026-12-31.jsonl", "crash-5.log",
        "crash-1.txt.bak"},
       2,
       {"app-2026-12-31.jsonl", "crash-1.txt.bak", "crash-10.txt", "crash-100.txt", "crash-5.log"}},
      // Of the files that tie at the cut, only as many go as must.
      {{"crash-a.txt", "crash-.txt", "crash-0.txt", "crash-7.txt"}, 2, {}},
      {{"crash-1.txt", "crash-2.txt"}, 20, {"crash-1.txt", "crash-2.txt"}},
      // Past 64 bits is not a number either.
      {{"crash-99999999999999999999.txt", "crash-3.txt"}, 1, {"crash-3.txt"}},
  };
  for (const auto& c : cases) {
    rez::testing::TempDir dir;
    for (const auto& f : c.files) rez::testing::write_file(dir / f, "x");
    logs::keep_newest_crash_files(dir.path().c_str(), c.keep);
    auto left = names_in(dir.path());
    if (c.files[0] == "crash-a.txt") {
      // One of the three zeros stays, whichever was listed last.
      EXPECT_EQ(left.size(), 2u);
      EXPECT_TRUE(std::find(left.begin(), left.end(), "crash-7.txt") != left.end());
    } else {
      EXPECT_EQ(left, c.left);
    }
  }
  logs::keep_newest_crash_files("/nonexistent/folder");  // nothing to do, nothing breaks
}

TEST(CrashHook, ACrashOnAnyThreadLeavesOneCrashFileAndSaysWhere) {
  struct Case {
    const char* what;
    void (*crash)();
    int signal;
    std::string message;
    std::string at;  // the start of the location
  } cases[] = {
      {"an exception out of a thread", &throw_on_a_worker, SIGABRT, "boom", "at thread \"crash-worker\" ("},
      {"an exception without text", &throw_a_number, SIGABRT, "an uncaught int", "at thread \""},
      {"a signal to a worker", &segv_on_a_worker, SIGSEGV, "fatal signal SIGSEGV (11)", "at thread \"crash-worker\" ("},
      {"a bad read on the main thread", &bad_read_on_main, SIGSEGV, "fatal signal SIGSEGV (11)", "at thread \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rez::testing::TempDir dir;
    const fs::path logs = dir / "logs";
    // 25 crash files from before, and one whose name has no number.
    fs::create_directories(logs);
    for (int i = 0; i < 25; ++i) rez::testing::write_file(logs / ("crash-" + std::to_string(1000 + i) + ".txt"), "old");
    rez::testing::write_file(logs / "crash-notes.txt", "notes");

    const int ended_by = crash_child(logs, dir / "err", c.crash);
    if (!kSanitized || c.signal == SIGABRT) EXPECT_EQ(ended_by, c.signal);
    auto left = names_in(logs);
    ASSERT_EQ(left.size(), 20u);
    EXPECT_EQ(left.front(), "crash-1006.txt") << "the oldest and the notes went";
    std::string newest;
    for (const auto& n : left)
      if (n.size() > std::string("crash-1024.txt").size()) newest = n;
    ASSERT_FALSE(newest.empty()) << "one new crash file";
    const auto text = rez::testing::read_file(logs / newest);
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "Rez Zevireru 9.9.9 (linux) crashed");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], c.message);
    EXPECT_TRUE(lines[3].starts_with(c.at)) << lines[3];
    EXPECT_EQ(lines[4], "");
    EXPECT_FALSE(lines[5].empty()) << "a backtrace follows";
    EXPECT_TRUE(text.ends_with("\n"));

    const auto err = rez::testing::read_file(dir / "err");
    EXPECT_NE(err.find("Rez Zevireru stopped because of an error:\n\n" + c.message + "\n(" + c.at.substr(3)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\n\nDetails were saved to:\n" + (logs / newest).string() + "\n"), std::string::npos) << err;
  }
}

TEST(CrashHook, WithoutAWritableFolderThePersonIsStillTold) {
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "file", "x");
  const fs::path logs = dir / "file" / "logs";  // under a file: cannot be made
  EXPECT_EQ(crash_child(logs, dir / "err", &throw_on_a_worker), SIGABRT);
  const auto err = rez::testing::read_file(dir / "err");
  EXPECT_NE(err.find("Rez Zevireru stopped because of an error:\n\nboom\n(thread \"crash-worker\""), std::string::npos)
      << err;
  EXPECT_EQ(err.find("Details were saved to:"), std::string::npos) << err;
}
