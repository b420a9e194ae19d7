#pragma once
// The file-system calls that whole-file writes, moves, store batches and
// locks make, behind one small interface: the real one, and for tests one
// that fails a chosen call with a chosen errno (faulty.hpp).
//
// Every call answers 0 (or its value) on success, else the errno of the
// failure; nothing throws.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::filesys {

namespace fs = std::filesystem;

// The kinds of call, for counting and for failing the nth one.
enum class Op : std::uint8_t { Open, Write, Fsync, Rename, Remove, MakeDir, List, Stat, Lock };
inline constexpr std::size_t kOps = 9;
std::string_view op_name(Op op);

// A system error as it is shown: "No such file or directory (os error 2)".
std::string os_error(int error);
std::string os_error(const std::error_code& ec);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2); close is not a kind of its own and never fails here.
  virtual Result<int, int> open(const fs::path& path, int flags, unsigned mode) = 0;
  virtual void close(int fd) = 0;
  // Writes every byte, through short writes and EINTR.
  virtual int write_all(int fd, std::string_view bytes) = 0;
  // Writes the parts one after another: here each through write_all; the
  // real one gathers many into each write (a file of many lines costs a
  // few calls, not one a line, and its lines are never joined first).
  virtual int write_parts(int fd, std::span<const std::string_view> parts) {
    for (std::string_view bytes : parts)
      if (int e = write_all(fd, bytes)) return e;
    return 0;
  }
  virtual int fsync(int fd) = 0;
  virtual int rename(const fs::path& from, const fs::path& to) = 0;
  // Swaps what the two names hold, at once (renameat2's RENAME_EXCHANGE);
  // EINVAL where there is no such swap (a test's file system, unless it
  // has one of its own).
  virtual int exchange(const fs::path& a, const fs::path& b) {
    (void)a;
    (void)b;
    return EINVAL;
  }
  // One file, link or empty folder.
  virtual int remove(const fs::path& path) = 0;
  // One folder (mkdir(2)); EEXIST when it is there.
  virtual int make_dir(const fs::path& path, unsigned mode) = 0;
  // The names in a folder, without "." and "..", in no set order.
  virtual Result<std::vector<std::string>, int> list(const fs::path& dir) = 0;
  // stat(2) or lstat(2), and fstat(2): all of kind Stat.
  virtual int stat(const fs::path& path, struct stat& out, bool follow_links = true) = 0;
  virtual int fstat(int fd, struct stat& out) = 0;
  // flock(2) with how (LOCK_EX | LOCK_NB and the like).
  virtual int lock(int fd, int how) = 0;
};

// The operating system's own.
FileSystem& real();
// The one every caller goes through: real() unless a test installed another.
FileSystem& current();

// Installs fs process-wide for its lifetime (tests), then puts back the
// one that was there.
class Installed {
 public:
  explicit Installed(FileSystem& fs);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  FileSystem* previous_;
};

// Makes the folder and every missing parent through current(); mode for new
// folders (through the umask). Folders that exist are left as they are.
int make_dirs(const fs::path& path, unsigned mode = 0777);

// openat2(2): `path` opened from the folder `dir` (AT_FDCWD: the working
// folder) with open's flags and the kernel's RESOLVE_ rules; the descriptor,
// else -1 with errno, ENOSYS where this build or the kernel has no openat2.
int open_resolving(int dir, const fs::path& path, int flags, std::uint64_t resolve);

}  // namespace rez::filesys
