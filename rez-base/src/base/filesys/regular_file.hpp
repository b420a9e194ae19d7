#pragma once
// Reading files that others may have replaced with something else: a file
// is opened non-blocking (so a FIFO in its place never holds the caller),
// optionally without following a link, checked to be a regular file by
// fstat, and only then read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result/result.hpp"

namespace rez::filesys {

class RegularFile {
 public:
  // errno when it cannot be opened; ELOOP when no_links and a link is in
  // its place; EINVAL when it is not a regular file.
  static Result<RegularFile, int> open(const std::filesystem::path& path, bool no_links);
  // As open, but an open that fails busy (is_busy_errno) is tried again
  // after each of the waits in turn: one try and up to one more a wait.
  static Result<RegularFile, int> open_retrying(const std::filesystem::path& path, bool no_links,
                                                std::span<const int> busy_waits_ms);
  // The same with no link anywhere on the way: neither the file nor any
  // folder of its path may be a link (ELOOP when one is). ENOSYS where the
  // kernel cannot refuse them in the open itself; the caller then checks the
  // way some other way.
  static Result<RegularFile, int> open_without_links(const std::filesystem::path& path);

  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // Size and modification time as fstat saw them at the open.
  std::uint64_t size() const { return size_; }
  std::int64_t mtime_ms() const { return mtime_ms_; }
  // Nanoseconds since 1970 (negative before it; held at the int64 limits
  // past them).
  std::int64_t mtime_ns() const { return mtime_ns_; }

  // Up to `len` bytes from `offset` (fewer at the end of the file); errno on failure.
  Result<std::string, int> read_at(std::uint64_t offset, std::uint64_t len) const;
  // From `offset` to the end of what the file holds now (it may have grown
  // since the open); errno on failure.
  Result<std::string, int> read_rest(std::uint64_t offset) const;

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  // The file open on `fd` (now owned), checked by fstat to be a regular file.
  static Result<RegularFile, int> checked(int fd);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ms_ = 0;
  std::int64_t mtime_ns_ = 0;
};

// Whether an open failed for a reason that passes: too many files open in
// the process or the system, or the file busy.
bool is_busy_errno(int error);

// The whole file when it is a regular file of at most max_bytes; with
// no_links a symbolic link in its place is refused.
struct SmallRead {
  std::optional<std::string> bytes;
  int error = 0;  // errno when bytes is none; EFBIG when too large, EINVAL when not a regular file or a link
};
SmallRead read_regular(const std::filesystem::path& path, std::uint64_t max_bytes, bool no_links);

// The bytes from `offset` to the end of a regular file (never following a
// link); none when it cannot be read.
std::optional<std::string> read_from(const std::filesystem::path& path, std::uint64_t offset);

// The last `max_bytes` of a regular file; when the file is longer, the first
// (cut) line is dropped. None when it cannot be read.
std::optional<std::string> read_tail_lines(const std::filesystem::path& path, std::uint64_t max_bytes,
                                           bool no_links);

}  // namespace rez::filesys
