#include "base/filesys/filesys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rez::filesys {

std::string os_error(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

std::string os_error(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

std::string_view op_name(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Write: return "write";
    case Op::Fsync: return "fsync";
    case Op::Rename: return "rename";
    case Op::Remove: return "remove";
    case Op::MakeDir: return "make folder";
    case Op::List: return "list";
    case Op::Stat: return "stat";
    case Op::Lock: return "lock";
  }
  return "call";
}

namespace {

class Real final : public FileSystem {
 public:
  Result<int, int> open(const fs::path& path, int flags, unsigned mode) override {
    for (;;) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) return fd;
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
  void close(int fd) override { ::close(fd); }
  int write_all(int fd, std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  int write_parts(int fd, std::span<const std::string_view> parts) override {
    // At most IOV_MAX parts a call; a short write resumes inside its part.
    std::vector<iovec> iov;
    iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
    std::size_t next = 0, offset = 0;  // the first byte not yet written
    while (next < parts.size()) {
      iov.clear();
      for (std::size_t i = next; i < parts.size() && iov.size() < IOV_MAX; ++i) {
        const std::size_t skip = i == next ? offset : 0;
        // offset stays below the size of part next, so this drops empty parts only.
        if (parts[i].size() == skip) continue;
        iov.push_back(iovec{const_cast<char*>(parts[i].data() + skip), parts[i].size() - skip});
      }
      if (iov.empty()) break;
      const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      auto done = static_cast<std::size_t>(n);
      // Steps past every part the call finished, empty ones included. With "abc", "", "defg" and 5
      // bytes written, 3 go to the first part and 0 to the second, leaving next at 2 and offset at
      // 2, so the following call starts at "fg".
      while (next < parts.size() && done >= parts[next].size() - offset) {
        done -= parts[next].size() - offset;
        offset = 0;
        ++next;
      }
      if (next < parts.size()) offset += done;
    }
    return 0;
  }
  int fsync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
  int rename(const fs::path& from, const fs::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  }
  int remove(const fs::path& path) override {
    if (::unlink(path.c_str()) == 0) return 0;
    // unlink refuses a folder with EISDIR on Linux and EPERM under POSIX, but EPERM can also
    // concern a plain file. rmdir then answers ENOTDIR, and the first error is reported as the
    // real cause.
    if (errno == EISDIR || errno == EPERM) {
      const int unlink_error = errno;
      if (::rmdir(path.c_str()) == 0) return 0;
      return errno == ENOTDIR ? unlink_error : errno;
    }
    return errno;
  }
  int make_dir(const fs::path& path, unsigned mode) override {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }
  Result<std::vector<std::string>, int> list(const fs::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved before closedir, which may overwrite errno.
    const int e = errno;
    ::closedir(d);
    if (e) return std::unexpected(e);
    return names;
  }
  int stat(const fs::path& path, struct stat& out, bool follow_links) override {
    const int r = follow_links ? ::stat(path.c_str(), &out) : ::lstat(path.c_str(), &out);
    return r == 0 ? 0 : errno;
  }
  int fstat(int fd, struct stat& out) override { return ::fstat(fd, &out) == 0 ? 0 : errno; }
  // Only an interrupted wait is retried; with LOCK_NB a held lock comes back at once as
  // EWOULDBLOCK.
  int lock(int fd, int how) override {
    for (;;) {
      if (::flock(fd, how) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
};

std::atomic<FileSystem*> g_current{nullptr};

}  // namespace

FileSystem& real() {
  static Real* r = new Real();  // never destroyed: pool threads may write at exit
  return *r;
}

FileSystem& current() {
  // Acquire pairs with the release in Installed, so a thread that sees the pointer also sees the
  // object fully built.
  FileSystem* f = g_current.load(std::memory_order_acquire);
  return f ? *f : real();
}

// Keeps a bare pointer, so fs must outlive this object. Nested installs must end in reverse order,
// since each puts back the pointer it found.
Installed::Installed(FileSystem& fs) : previous_(g_current.exchange(&fs, std::memory_order_acq_rel)) {}
Installed::~Installed() { g_current.store(previous_, std::memory_order_release); }

int open_resolving(int dir, const fs::path& path, int flags, std::uint64_t resolve) {
#ifdef SYS_openat2
  // Zeroed so that mode stays 0, which openat2 demands unless the flags create a file. Unlike
  // Real::open, O_CLOEXEC is not added and EINTR is not retried.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
#else
  (void)dir;
  (void)path;
  (void)flags;
  (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

int make_dirs(const fs::path& path, unsigned mode) {
  auto& f = current();
  struct stat st {};
  if (f.stat(path, st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  fs::path acc;
  // Builds each prefix in turn: "/a/b" gives "/", "/a", "/a/b". Folders made before a failure
  // stay.
  for (const auto& part : path) {
    acc /= part;
    if (f.stat(acc, st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    // Any stat failure leads here, so make_dir's errno is the one reported. EEXIST passes because
    // another process may have made the folder since the stat.
    if (const int e = f.make_dir(acc, mode); e != 0 && e != EEXIST) return e;
  }
  return 0;
}

}  // namespace rez::filesys
