/*
 * Reads regular files without getting stuck on a FIFO or device. Each read goes through
 * open_regular, which opens first and then checks the open descriptor, so the file checked is the
 * one read even if the path is replaced meanwhile. read_small adds a size limit and JSON parsing
 * on top of read_regular, while read_from has no size limit.
 */
#include "agents/hooks/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/parse.hpp"

namespace rez::jsonfile {
namespace {

constexpr std::uint64_t kSmallMax = 2u << 20;

// Closes the descriptor on every way out, including the early error returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens without blocking and checks it is a regular file; its size.
int open_regular(const std::filesystem::path& path, bool no_links, Fd& out, std::uint64_t& size) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (no_links) flags |= O_NOFOLLOW;
  out.fd = ::open(path.c_str(), flags);
  if (out.fd < 0) return errno;
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// Reads from offset to the end of what the file holds now.
int read_rest(int fd, std::uint64_t offset, std::string& out) {
  char buf[65536];
  auto at = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      // A signal interrupted the read before any byte came, so the same offset is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

SmallRead read_regular(const std::filesystem::path& path, std::uint64_t max_bytes, bool no_links) {
  SmallRead r;
  Fd f;
  std::uint64_t size = 0;
  if (int e = open_regular(path, no_links, f, size)) {
    // With O_NOFOLLOW a link in the last place fails with ELOOP; callers see it as "not a regular
    // file".
    r.error = e == ELOOP ? EINVAL : e;
    return r;
  }
  if (size > max_bytes) {
    r.error = EFBIG;
    return r;
  }
  std::string bytes;
  if (int e = read_rest(f.fd, 0, bytes)) {
    r.error = e;
    return r;
  }
  // Checked again because the file may have grown since its size was taken.
  if (bytes.size() > max_bytes) {
    r.error = EFBIG;
    return r;
  }
  r.bytes = std::move(bytes);
  return r;
}

// An offset at or past the end gives an empty string, not none.
std::optional<std::string> read_from(const std::filesystem::path& path, std::uint64_t offset) {
  Fd f;
  std::uint64_t size = 0;
  if (open_regular(path, true, f, size) != 0) return std::nullopt;
  std::string bytes;
  if (read_rest(f.fd, offset, bytes) != 0) return std::nullopt;
  return bytes;
}

std::optional<json::Value> read_small(const std::filesystem::path& path) {
  auto r = read_regular(path, kSmallMax, true);
  if (!r.bytes) return std::nullopt;
  auto v = json::parse(*r.bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace rez::jsonfile
