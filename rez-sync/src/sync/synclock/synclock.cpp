/*
 * Opens the lock file once and polls flock on that one descriptor until the lock is taken, the
 * limit has passed, or an error other than a signal or contention turns up. On success the
 * descriptor passes to the SyncLock, which closes it when destroyed; the Busy and Failed exits
 * close it here.
 */
#include "sync/synclock/synclock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace rez::sync::synclock {

SyncLock::~SyncLock() {
  // -1 marks a moved-from guard, which no longer owns a descriptor.
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path lock_path(const std::filesystem::path& folder) { return folder / ".local" / "sync.lock"; }

Outcome acquire(const std::filesystem::path& folder, std::chrono::nanoseconds limit) {
  std::error_code ec;
  std::filesystem::create_directories(folder / ".local", ec);
  if (ec) return Failed{ec.message()};
  const auto path = lock_path(folder);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Failed{std::strerror(errno)};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SyncLock(fd);
    // Saved at once, because close() below may overwrite errno before the text is made.
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Failed{std::strerror(e)};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Busy{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace rez::sync::synclock
