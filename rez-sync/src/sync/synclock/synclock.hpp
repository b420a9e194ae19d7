#pragma once
// One sync of a project's data repository at a time on this machine: an
// exclusive, non-blocking flock(2) on <folder>/.local/sync.lock, polled
// every 25 ms up to the caller's limit. The lock belongs to the open file,
// so two takers in one process exclude each other as two processes do; it
// goes with the guard, or with the process. The file is never written.
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

namespace rez::sync::synclock {

class SyncLock {
 public:
  explicit SyncLock(int fd) : fd_(fd) {}
  SyncLock(SyncLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SyncLock& operator=(SyncLock&&) = delete;
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  ~SyncLock();

 private:
  int fd_;
};

struct Busy {};
struct Failed {
  std::string error;  // the operating system's error text
};
using Outcome = std::variant<SyncLock, Busy, Failed>;

std::filesystem::path lock_path(const std::filesystem::path& folder);

// At least one attempt, even with a zero limit.
Outcome acquire(const std::filesystem::path& folder, std::chrono::nanoseconds limit);

}  // namespace rez::sync::synclock
