#pragma once
// Another process holding an exclusive flock(2) on a file, as a second
// program at work would: flock(1) says when it holds the lock (it creates a
// marker file) and lets go only when its input closes, so a test never
// depends on how soon a loaded machine runs either process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace rez::testing {

class FlockHolder {
 public:
  // Takes the lock on `lock_file`; `marker` is created once it is held.
  // held() is false when flock(1) did not take it within `within`.
  FlockHolder(const std::filesystem::path& lock_file, const std::filesystem::path& marker,
              std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::filesystem::create_directories(lock_file.parent_path());
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string script = "touch '" + marker.string() + "'; read line || true";
      ::execlp("flock", "flock", lock_file.c_str(), "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    if (pid_ < 0) {
      ::close(fds[1]);
      return;
    }
    release_fd_ = fds[1];
    const auto until = std::chrono::steady_clock::now() + within;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held_ = std::filesystem::exists(marker);
    if (!held_) release();
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  ~FlockHolder() { release(); }

  bool held() const { return held_; }

  // Lets go and waits for flock(1) to end; true when it ran and ended
  // cleanly (the lock was really held until now).
  bool release() {
    if (release_fd_ >= 0) {
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ <= 0) return false;
    int st = 0;
    const bool reaped = ::waitpid(pid_, &st, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace rez::testing
