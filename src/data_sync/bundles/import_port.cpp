/*
 * Gives incoming project data access to one project's folder. Reads resolve the path here against
 * the sync path rules, while writes and removals go through a store file helper made for each
 * call, which gets the change callback and whose optional error text becomes a Status.
 */
#include "data_sync/bundles/import_port.hpp"

#include <fstream>
#include <iterator>

#include "store/watch/watch.hpp"
#include "sync/conflicts/store_files.hpp"
#include "sync/path_rules/path_rules.hpp"

namespace rez::bundles {

namespace fs = std::filesystem;

namespace {
// The helper's sense is turned round: a value is the failure's text, an empty optional is success.
Status as_status(const std::optional<std::string>& failed) {
  if (failed) return std::unexpected(Error{*failed});
  return {};
}
}  // namespace

ProjectFolderPort::ProjectFolderPort(store::HandlePtr store, Changed changed)
    : store_(std::move(store)), changed_(std::move(changed)) {
  // Captures a copy of the folder, not this, so the callback stays valid when the port is copied
  // or moved.
  if (!changed_)
    changed_ = [folder = store_->folder](const std::string& rel) { store::watch::forget_content(folder / rel); };
}

Result<fs::path> ProjectFolderPort::resolve(std::string_view rel) const {
  // Checked before joining, because joining an absolute path such as "/etc/passwd" would drop the
  // folder altogether.
  if (!sync::integrate::path_allowed(rel)) return std::unexpected(Error{sync::conflict::untouchable(rel)});
  return store_->folder / fs::path(std::string(rel));
}

std::optional<std::string> ProjectFolderPort::read(std::string_view rel) const {
  auto path = resolve(rel);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives an empty string, which callers can tell from none.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Status ProjectFolderPort::write(std::string_view rel, std::string_view bytes) {
  sync::conflict::StoreFiles files(*store_, changed_);
  return as_status(files.write(rel, bytes));
}

Status ProjectFolderPort::remove(std::string_view rel) {
  sync::conflict::StoreFiles files(*store_, changed_);
  return as_status(files.remove(rel));
}

std::vector<sync::conflict::ConflictRecord> ProjectFolderPort::conflicts() const {
  sync::conflict::StoreFiles files(*store_);
  return sync::conflict::list_records(files);
}

}  // namespace rez::bundles
