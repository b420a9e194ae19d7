#pragma once
// A project folder as incoming project data reaches it: every path checked
// against the paths sync may touch, each write or removal one atomic batch
// under the project store's folder lock, the store watcher told of each
// changed path afterwards, and the folder's conflict records listed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "store/handle/handle.hpp"
#include "sync/conflicts/records.hpp"

namespace rez::bundles {

class ProjectFolderPort {
 public:
  // Told of each path written or removed (relative to the root); by default
  // the store watcher forgets what it knew of the file, so it reads it afresh.
  using Changed = std::function<void(const std::string& rel)>;
  ProjectFolderPort(store::HandlePtr store, Changed changed = {});

  const std::filesystem::path& root() const { return store_->folder; }
  // The full path of a relative one sync may touch, else the sentence
  // "{path} is not a path REZ will touch".
  Result<std::filesystem::path> resolve(std::string_view rel) const;
  // The file's bytes; none when the path is refused, missing or unreadable.
  std::optional<std::string> read(std::string_view rel) const;
  // Waits for the folder lock (at most 30 seconds); the folder is unchanged
  // on failure. Removing a file that is already gone succeeds.
  Status write(std::string_view rel, std::string_view bytes);
  Status remove(std::string_view rel);
  // The conflict records under "conflicts/", newest first.
  std::vector<sync::conflict::ConflictRecord> conflicts() const;

 private:
  store::HandlePtr store_;
  Changed changed_;
};

}  // namespace rez::bundles
