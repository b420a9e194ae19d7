/*
 * Puts a checkpoint in front of a real file system: apart from close(), each operation first calls
 * enter(), which counts it and looks for a rule that makes it fail. A nonzero answer is returned
 * as the errno and the real call is skipped. The mutex covers only this bookkeeping, so real calls
 * may overlap, and the log shows the order in which calls began, not ended.
 */
#include "base/filesys/faulty.hpp"

namespace rez::filesys {

void FaultyFileSystem::fail(Op op, unsigned nth, int error) {
  std::lock_guard lk(mu_);
  // The relative nth becomes an absolute call number: after two opens, nth 1 gives call 3. An nth
  // of 0 is taken as 1, since a stored 0 would mean every call.
  rules_.push_back(Rule{op, calls_[static_cast<std::size_t>(op)] + (nth == 0 ? 1 : nth), error});
}

void FaultyFileSystem::fail_all(Op op, int error) {
  std::lock_guard lk(mu_);
  rules_.push_back(Rule{op, 0, error});
}

unsigned FaultyFileSystem::calls(Op op) const {
  std::lock_guard lk(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

std::vector<std::string> FaultyFileSystem::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

int FaultyFileSystem::enter(Op op, std::string note) {
  std::lock_guard lk(mu_);
  // Counted before the rules are tried, so the first call is number 1 and failed calls use up
  // numbers too.
  const unsigned n = ++calls_[static_cast<std::size_t>(op)];
  if (!note.empty()) log_.push_back(std::move(note));
  // The oldest matching rule wins, so a fail_all() hides rules added later for the same op. The
  // error must not be 0, which means go ahead.
  for (const auto& r : rules_)
    if (r.op == op && (r.at == 0 || r.at == n)) return r.error;
  return 0;
}

Result<int, int> FaultyFileSystem::open(const fs::path& path, int flags, unsigned mode) {
  // The note is logged before the outcome is known, so opens that fail are in the log as well.
  if (int e = enter(Op::Open, "open " + path.string())) return std::unexpected(e);
  return real().open(path, flags, mode);
}
// Closing passes no checkpoint: it is neither counted nor logged and cannot be made to fail.
void FaultyFileSystem::close(int fd) { real().close(fd); }
int FaultyFileSystem::write_all(int fd, std::string_view bytes) {
  if (int e = enter(Op::Write)) return e;
  return real().write_all(fd, bytes);
}
int FaultyFileSystem::fsync(int fd) {
  if (int e = enter(Op::Fsync)) return e;
  return real().fsync(fd);
}
int FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  if (int e = enter(Op::Rename, "rename " + from.string() + " -> " + to.string())) return e;
  return real().rename(from, to);
}
int FaultyFileSystem::remove(const fs::path& path) {
  if (int e = enter(Op::Remove, "remove " + path.string())) return e;
  return real().remove(path);
}
int FaultyFileSystem::make_dir(const fs::path& path, unsigned mode) {
  if (int e = enter(Op::MakeDir)) return e;
  return real().make_dir(path, mode);
}
Result<std::vector<std::string>, int> FaultyFileSystem::list(const fs::path& dir) {
  if (int e = enter(Op::List)) return std::unexpected(e);
  return real().list(dir);
}
int FaultyFileSystem::stat(const fs::path& path, struct stat& out, bool follow_links) {
  if (int e = enter(Op::Stat)) return e;
  return real().stat(path, out, follow_links);
}
int FaultyFileSystem::fstat(int fd, struct stat& out) {
  // Shares its count and rules with stat(), so an nth for Op::Stat must include calls of both.
  if (int e = enter(Op::Stat)) return e;
  return real().fstat(fd, out);
}
int FaultyFileSystem::lock(int fd, int how) {
  if (int e = enter(Op::Lock)) return e;
  return real().lock(fd, how);
}

}  // namespace rez::filesys
