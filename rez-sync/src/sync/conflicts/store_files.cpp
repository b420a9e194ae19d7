/*
 * Gives the conflict code its file access inside one open project folder. A write or removal first
 * checks the path, then changes the file under the folder lock, and last reports the path to the
 * callback if there is one. Reading and listing take no lock here.
 */
#include "sync/conflicts/store_files.hpp"

#include <system_error>

#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "sync/path_rules/path_rules.hpp"

namespace rez::sync::conflict {
namespace {

namespace fs = std::filesystem;
using store::atomic::FileOp;

}  // namespace

std::optional<std::string> StoreFiles::read(std::string_view path) { return read_under(store_.folder, path); }

std::optional<std::string> StoreFiles::write(std::string_view path, std::string_view bytes) {
  if (!integrate::path_allowed(path)) return untouchable(path);
  const std::string rel(path);
  {
    // Held only to the end of this block, so changed_ runs after the lock is let go.
    auto held = store::store_handle::lock_folder(store_);
    if (!held) return held.error();
    auto r = store::atomic::apply_batch_ok({FileOp::write(store_.folder / fs::path(rel), std::string(bytes))});
    if (!r) return "write " + rel + ": " + r.error().text();
  }
  if (changed_) changed_(rel);
  return std::nullopt;
}

std::optional<std::string> StoreFiles::remove(std::string_view path) {
  if (!integrate::path_allowed(path)) return untouchable(path);
  const std::string rel(path);
  {
    auto held = store::store_handle::lock_folder(store_);
    if (!held) return held.error();
    auto r = store::atomic::apply_batch_ok({FileOp::remove(store_.folder / fs::path(rel))});
    // A file already gone counts as removed, and the callback is still told.
    if (!r && r.error().code != std::errc::no_such_file_or_directory) return "remove " + rel + ": " + r.error().text();
  }
  if (changed_) changed_(rel);
  return std::nullopt;
}

std::vector<std::string> StoreFiles::list() { return list_under(store_.folder); }

}  // namespace rez::sync::conflict
