/*
 * Opens files for reading, lets only regular ones through and reads them by position. The ways of
 * opening lead to checked, which takes ownership of the descriptor and records size and times from
 * a single fstat. That size is a snapshot: it sets reservations, early refusals and the start of a
 * tail, while the read loop runs until the length asked for or the real end of the file. The free
 * functions at the end each open, read and close within one call.
 */
#include "base/filesys/regular_file.hpp"
#include "base/filesys/filesys.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace rez::filesys {

namespace {

std::int64_t nanoseconds_regular_file(const struct timespec& t) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The limit is 9223372036 whole seconds. Holding from there on, not just past it, leaves room to
  // add tv_nsec: 9223372035 s with 999999999 ns still fits.
  if (t.tv_sec >= kMax / kPerSecond) return kMax;
  if (t.tv_sec <= kMin / kPerSecond) return kMin;
  return static_cast<std::int64_t>(t.tv_sec) * kPerSecond + t.tv_nsec;
}

}  // namespace

bool is_busy_errno(int error) {
  return error == EMFILE || error == ENFILE || error == EBUSY || error == ETXTBSY;
}

Result<RegularFile, int> RegularFile::open(const std::filesystem::path& path, bool no_links) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // O_NOFOLLOW refuses a link only as the last part of the path; links among its folders are still
  // followed.
  if (no_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  return checked(fd);
}

Result<RegularFile, int> RegularFile::checked(int fd) {
  // f owns fd from here, so every early return closes it; the error value is taken before that
  // close can change errno.
  RegularFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  // tv_nsec counts forward even before 1970: 1.5 s before it is tv_sec -2 and 500000000 ns, giving
  // -2000 + 500 = -1500.
  f.mtime_ms_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  f.mtime_ns_ = nanoseconds_regular_file(st.st_mtim);
  return f;
}

Result<RegularFile, int> RegularFile::open_retrying(const std::filesystem::path& path, bool no_links,
                                                    std::span<const int> busy_waits_ms) {
  auto f = open(path, no_links);
  for (const int wait : busy_waits_ms) {
    // Tested before each sleep, so success or a lasting error returns without waiting. With no
    // waits there is a single try.
    if (f || !is_busy_errno(f.error())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    f = open(path, no_links);
  }
  return f;
}

Result<RegularFile, int> RegularFile::open_without_links(const std::filesystem::path& path) {
  // The RESOLVE flags extend the refusal of links to every folder on the way.
  const int fd = open_resolving(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                                RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) {
    // A kernel (or a sandbox's filter) without openat2 answers ENOSYS or
    // EPERM; either way the open could not refuse links itself.
    if (errno == ENOSYS || errno == EPERM) return std::unexpected(ENOSYS);
    return std::unexpected(errno);
  }
  return checked(fd);
}

RegularFile::RegularFile(RegularFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), mtime_ms_(o.mtime_ms_), mtime_ns_(o.mtime_ns_) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    mtime_ms_ = o.mtime_ms_;
    mtime_ns_ = o.mtime_ns_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string, int> RegularFile::read_at(std::uint64_t offset, std::uint64_t len) const {
  std::string out;
  // Reserves no more than the file held at the open: size 100, offset 40 and an unlimited len
  // reserve 60. The outer test keeps the subtraction from wrapping.
  if (offset < size_) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - offset)));
  char buf[65536];
  auto at = static_cast<off_t>(offset);
  while (out.size() < len) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, len - out.size());
    // pread leaves the descriptor's own position alone, so reads do not disturb one another. A
    // short read just goes round again.
    const ssize_t n = ::pread(fd_, buf, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

Result<std::string, int> RegularFile::read_rest(std::uint64_t offset) const {
  return read_at(offset, UINT64_MAX);
}

SmallRead read_regular(const std::filesystem::path& path, std::uint64_t max_bytes, bool no_links) {
  SmallRead r;
  auto f = RegularFile::open(path, no_links);
  if (!f) {
    // A refused link is reported like anything else that is not a regular file.
    r.error = f.error() == ELOOP ? EINVAL : f.error();
    return r;
  }
  if (f->size() > max_bytes) {
    r.error = EFBIG;
    return r;
  }
  // One byte past the cap tells a file that grew since the open.
  auto bytes = f->read_at(0, max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1);
  if (!bytes) {
    r.error = bytes.error();
    return r;
  }
  // With a cap of 10, 11 bytes were asked for: 11 back mean too large. At UINT64_MAX the extra
  // byte is left out, as the sum would wrap to 0.
  if (bytes->size() > max_bytes) {
    r.error = EFBIG;
    return r;
  }
  r.bytes = std::move(*bytes);
  return r;
}

std::optional<std::string> read_from(const std::filesystem::path& path, std::uint64_t offset) {
  auto f = RegularFile::open(path, true);
  if (!f) return std::nullopt;
  auto bytes = f->read_rest(offset);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_tail_lines(const std::filesystem::path& path, std::uint64_t max_bytes,
                                           bool no_links) {
  auto f = RegularFile::open(path, no_links);
  if (!f) return std::nullopt;
  // Size 100 and max_bytes 30 start at 70. The read is capped at 30, so bytes appended since the
  // open are left out.
  const std::uint64_t from = f->size() > max_bytes ? f->size() - max_bytes : 0;
  auto bytes = f->read_at(from, max_bytes);
  if (!bytes) return std::nullopt;
  std::string out = std::move(*bytes);
  if (from > 0) {
    const auto nl = out.find('\n');
    // No newline means the whole window lies inside one line, so nothing is returned from it.
    out = nl == std::string::npos ? std::string() : out.substr(nl + 1);
  }
  return out;
}

}  // namespace rez::filesys
