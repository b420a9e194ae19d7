#pragma once
// A file system for tests: every call goes to the real one, except the
// calls it was told to fail, which fail with the chosen errno and touch
// nothing. It counts the calls of each kind and keeps a log of the paths
// opened, renamed and removed.
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "base/filesys/filesys.hpp"

namespace rez::filesys {

class FaultyFileSystem final : public FileSystem {
 public:
  // The nth call of op from now on (1: the next one) fails with error.
  void fail(Op op, unsigned nth, int error);
  // Every call of op from now on fails with error.
  void fail_all(Op op, int error);
  // Calls of op so far, failed ones included.
  unsigned calls(Op op) const;
  // "open <path>", "rename <from> -> <to>", "remove <path>", in order.
  std::vector<std::string> log() const;

  Result<int, int> open(const fs::path& path, int flags, unsigned mode) override;
  void close(int fd) override;
  int write_all(int fd, std::string_view bytes) override;
  int fsync(int fd) override;
  int rename(const fs::path& from, const fs::path& to) override;
  int remove(const fs::path& path) override;
  int make_dir(const fs::path& path, unsigned mode) override;
  Result<std::vector<std::string>, int> list(const fs::path& dir) override;
  int stat(const fs::path& path, struct stat& out, bool follow_links) override;
  int fstat(int fd, struct stat& out) override;
  int lock(int fd, int how) override;

 private:
  struct Rule {
    Op op;
    unsigned at;  // the call number that fails; 0: every call
    int error;
  };
  // Counts the call; the errno it must fail with, else 0.
  int enter(Op op, std::string note = {});

  mutable std::mutex mu_;
  std::array<unsigned, kOps> calls_{};
  std::vector<Rule> rules_;
  std::vector<std::string> log_;
};

}  // namespace rez::filesys
