#include "base/filesys/swap_writer.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "base/filesys/leftovers.hpp"

namespace rez::filesys {

namespace fs = std::filesystem;

struct SwapWriter::State {
  std::mutex m;
  unsigned mode;
  fs::path target;  // the last target written
  // The staging file made ahead for `target`: created, its mode set, empty.
  std::optional<std::pair<fs::path, int>> ready;
  std::vector<fs::path> swapped_out;
  bool closed = false;
};

namespace {

// A new staging file beside target, empty and open for writing, with the
// mode exactly.
Result<std::pair<fs::path, int>, ReplaceError> swap_stage_file(const fs::path& target, unsigned mode) {
  fs::path tmp = staging_sibling(target);
  auto staged = stage_open(tmp, std::string_view(), StageOptions{mode, true, false});
  if (!staged) return std::unexpected(staged.error());
  return std::pair{std::move(tmp), staged->fd};
}

}  // namespace

SwapWriter::SwapWriter(unsigned mode) : st_(std::make_unique<State>()) { st_->mode = mode; }

SwapWriter::~SwapWriter() { close(); }

Result<void, ReplaceError> SwapWriter::write(const fs::path& target, std::string_view bytes) {
  auto& f = current();
  std::optional<std::pair<fs::path, int>> staged;
  bool other_target = false;
  {
    std::lock_guard lk(st_->m);
    staged = std::move(st_->ready);
    st_->ready.reset();
    other_target = st_->target != target;
    st_->target = target;
  }
  if (staged && other_target) {
    // Made beside another target: of no use now.
    f.close(staged->second);
    (void)f.remove(staged->first);
    staged.reset();
  }
  // A file made ahead that is gone by the swap (someone cleared the
  // folder) is made again once.
  for (bool ahead = staged.has_value();; ahead = false) {
    if (!staged) {
      auto made = swap_stage_file(target, st_->mode);
      if (!made) return std::unexpected(made.error());
      staged = std::move(*made);
    }
    const fs::path tmp = std::move(staged->first);
    const int fd = staged->second;
    staged.reset();
    if (int e = f.write_all(fd, bytes)) {
      f.close(fd);
      (void)f.remove(tmp);
      return std::unexpected(ReplaceError{ReplaceError::Step::Write, e});
    }
    f.close(fd);
    int e = swap_in(tmp, target);
    if (e == 0) {
      std::unique_lock lk(st_->m);
      if (!st_->closed) {
        st_->swapped_out.push_back(tmp);
        return {};
      }
      lk.unlock();
      (void)f.remove(tmp);
      return {};
    }
    // No file to swap with (or no swap here): the rename, which leaves
    // nothing behind.
    e = f.rename(tmp, target);
    if (e == 0) return {};
    (void)f.remove(tmp);
    if (!(ahead && e == ENOENT)) return std::unexpected(ReplaceError{ReplaceError::Step::Replace, e});
  }
}

void SwapWriter::tidy() {
  auto& f = current();
  std::vector<fs::path> gone;
  fs::path target;
  {
    std::lock_guard lk(st_->m);
    gone.swap(st_->swapped_out);
    if (!st_->closed && !st_->ready) target = st_->target;
  }
  for (const auto& p : gone) (void)f.remove(p);
  if (target.empty()) return;
  auto made = swap_stage_file(target, st_->mode);
  if (!made) return;
  std::unique_lock lk(st_->m);
  if (!st_->closed && !st_->ready && st_->target == target) {
    st_->ready = std::move(*made);
    return;
  }
  lk.unlock();
  f.close(made->second);
  (void)f.remove(made->first);
}

void SwapWriter::close() {
  auto& f = current();
  std::vector<fs::path> gone;
  std::optional<std::pair<fs::path, int>> ready;
  {
    std::lock_guard lk(st_->m);
    st_->closed = true;
    gone.swap(st_->swapped_out);
    ready = std::move(st_->ready);
    st_->ready.reset();
  }
  if (ready) {
    f.close(ready->second);
    gone.push_back(std::move(ready->first));
  }
  for (const auto& p : gone) (void)f.remove(p);
}

}  // namespace rez::filesys
