#include "base/filesys/replace.hpp"
#include "base/parallel/parallel.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace rez::filesys {

Result<struct stat, ReplaceError> stage(const fs::path& tmp, std::string_view bytes, const StageOptions& o) {
  return stage(tmp, std::span<const std::string_view>(&bytes, 1), o);
}

namespace {

Result<Staged, ReplaceError> stage_parts(const fs::path& tmp, std::span<const std::string_view> parts,
                                         const StageOptions& o) {
  using Step = ReplaceError::Step;
  auto& f = current();
  auto fd = f.open(tmp, O_WRONLY | O_CREAT | O_EXCL, o.mode);
  // Never remove a file this call did not create.
  if (!fd) return std::unexpected(ReplaceError{Step::Open, fd.error()});
  auto abandon = [&](int e) {
    f.close(*fd);
    (void)f.remove(tmp);
    return std::unexpected(ReplaceError{Step::Write, e});
  };
  // The creation mode went through the umask; the caller asked for this one.
  if (o.exact_mode && ::fchmod(*fd, static_cast<mode_t>(o.mode)) != 0) return abandon(errno);
  if (int e = f.write_parts(*fd, parts)) return abandon(e);
  if (o.flush)
    if (int e = f.fsync(*fd)) return abandon(e);
  struct stat st {};
  if (int e = f.fstat(*fd, st)) return abandon(e);
  return Staged{*fd, st};
}

}  // namespace

Result<struct stat, ReplaceError> stage(const fs::path& tmp, std::span<const std::string_view> parts,
                                        const StageOptions& o) {
  auto s = stage_parts(tmp, parts, o);
  if (!s) return std::unexpected(s.error());
  current().close(s->fd);
  return s->st;
}

Result<Staged, ReplaceError> stage_open(const fs::path& tmp, std::string_view bytes, const StageOptions& o) {
  return stage_parts(tmp, std::span<const std::string_view>(&bytes, 1), o);
}

Result<Staged, ReplaceError> stage_open(const fs::path& tmp, std::span<const std::string_view> parts,
                                        const StageOptions& o) {
  return stage_parts(tmp, parts, o);
}

int flush_files(std::span<const int> fds) {
  auto& f = current();
  // Only a hint: a file whose write-back did not start is flushed below all the same.
  for (int fd : fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // On the real file system the files are waited for on a few threads at
  // once: each wait ends in a flush of the disk's cache, and flushes asked
  // for together are served together (a few files, a thread each; many, one
  // thread for every TOGETHER / 2). A file system a test installed is called
  // in order, so that its nth call stays the one it means.
  constexpr std::size_t TOGETHER = 16, FEW = 4;
  if (&f == &real() && fds.size() > 1) {
    std::vector<int> errors(fds.size(), 0);
    const std::size_t threads = std::min<std::size_t>(
        parallel::default_threads(), std::max(fds.size() / (TOGETHER / 2), std::min(fds.size(), FEW)));
    parallel::for_each_index(
        fds.size(),
        [&](std::size_t i) {
          errors[i] = f.fsync(fds[i]);
          f.close(fds[i]);
        },
        threads);
    for (int e : errors)
      if (e) return e;
    return 0;
  }
  int first = 0;
  for (int fd : fds) {
    if (!first) first = f.fsync(fd);
    f.close(fd);
  }
  return first;
}

Result<void, ReplaceError> commit(const fs::path& tmp, const fs::path& target, bool retry_busy) {
  static const int waits_ms[] = {1, 2, 4, 8, 16, 32, 64, 100, 150, 200, 200, 250};
  auto& f = current();
  int e = f.rename(tmp, target);
  if (retry_busy)
    for (int w : waits_ms) {
      if (e != EACCES && e != EPERM && e != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(w));
      e = f.rename(tmp, target);
    }
  if (e == 0) return {};
  (void)f.remove(tmp);
  return std::unexpected(ReplaceError{ReplaceError::Step::Replace, e});
}

int swap_in(const fs::path& tmp, const fs::path& target) {
  auto& f = current();
  struct stat st {};
  if (f.stat(target, st, false) != 0 || !S_ISREG(st.st_mode)) return ENOENT;
  return f.exchange(tmp, target);
}

Result<void, ReplaceError> commit_swapped(const fs::path& tmp, const fs::path& target) {
  if (swap_in(tmp, target) == 0) {
    // The old bytes, now under the staging name.
    (void)current().remove(tmp);
    return {};
  }
  return commit(tmp, target);
}

void sync_folder(const fs::path& dir) {
  auto& f = current();
  auto fd = f.open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return;
  (void)f.fsync(*fd);
  f.close(*fd);
}

Result<void, ReplaceError> replace(const fs::path& tmp, const fs::path& target, std::string_view bytes,
                                   const StageOptions& o) {
  return replace(tmp, target, std::span<const std::string_view>(&bytes, 1), o);
}

Result<void, ReplaceError> replace(const fs::path& tmp, const fs::path& target,
                                   std::span<const std::string_view> parts, const StageOptions& o) {
  if (auto s = stage(tmp, parts, o); !s) return std::unexpected(s.error());
  if (auto c = commit(tmp, target); !c) return c;
  if (o.flush) sync_folder(target.parent_path());
  return {};
}

}  // namespace rez::filesys
