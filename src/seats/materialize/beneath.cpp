// Writes below a folder through folders opened one at a time, never
// following a link: the check that no link is on the way and the write are
// the same steps, so a link put in place meanwhile is refused, not followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "seats/materialize/parts.hpp"

namespace rez::materialize {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_dir_at(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int write_beneath(const fs::path& base, const fs::path& target, std::string_view text) {
  const fs::path rel = target.lexically_relative(base);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) return EINVAL;
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 && errno == ENOENT) {
    // The folder itself is the caller's to trust; only what lies below it is walked.
    std::error_code ec;
    fs::create_directories(base, ec);
    dir = Fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.fd < 0) return errno;
  auto last = rel.end();
  --last;
  for (auto it = rel.begin(); it != last; ++it) {
    const std::string name = it->string();
    if (name == "." || name.empty()) continue;
    if (name == "..") return EINVAL;
    int next = open_dir_at(dir.fd, name.c_str());
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.fd, name.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      next = open_dir_at(dir.fd, name.c_str());
    }
    if (next < 0) return errno;
    dir = Fd(next);
  }
  const std::string leaf = last->string();
  struct stat st {};
  if (::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return ELOOP;
  static std::atomic<unsigned> counter{0};
  const std::string tmp = leaf + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  Fd out(::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) return errno;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::unlinkat(dir.fd, tmp.c_str(), 0);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(out.fd) != 0 || ::renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return e;
  }
  ::fsync(dir.fd);
  return 0;
}

}  // namespace rez::materialize
