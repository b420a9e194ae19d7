#pragma once
// For tests: runs the built rezdev as a child process with text on standard
// input and collects its exit code, standard output and standard error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"

namespace rez::store::testing {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline bool rezdev_built() { return std::filesystem::exists(rez::testing::bin_dir() / "rezdev"); }

// ARGS is a shell-quoted argument text; the streams pass through files in a
// fresh temporary folder.
inline Outcome run_rezdev(const std::string& args, const std::string& input = "") {
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "in", input);
  const auto bin = rez::testing::bin_dir() / "rezdev";
  std::string cmd = "'" + bin.string() + "' " + args + " <'" + (dir / "in").string() + "' >'" +
                    (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  int status = std::system(cmd.c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = rez::testing::read_file(dir / "out");
  r.err = rez::testing::read_file(dir / "err");
  return r;
}

// `rezdev lock hold FOLDER 30` in a child process: once constructed, the
// child holds the folder's lock (held() is false when it never said so);
// destroying the holder kills the child, which drops the lock with it.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& folder) {
    const auto bin = rez::testing::bin_dir() / "rezdev";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(bin.c_str(), "rezdev", "lock", "hold", folder.c_str(), "30", nullptr);
      _exit(127);
    }
    close(out[1]);
    char buf[64];
    held_ = pid_ > 0 && read(out[0], buf, sizeof buf) > 0;  // it reports once it holds the lock
    close(out[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace rez::store::testing
