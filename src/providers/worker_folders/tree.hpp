#pragma once
// A Worker folder's files as the Worker routes handle them: the bounded
// list answers carry, the size a folder source may have, copying a tree
// without build output, dependencies, version control or links, emptying
// and discarding a folder without ever following a link, and keeping a
// path inside a folder. Blocking file work.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::cloudflare {

// The folders a copy, a listing and the size leave out, at every level.
const std::vector<std::string>& copy_skips();
// The most a folder source may hold: 200 MiB.
inline constexpr std::uint64_t kFolderSourceLimit = 209715200;

// Copies the tree below `source` into the existing folder `destination`:
// links are passed over, folders named in `skips` left out with all they
// hold, files overwritten. The first failure ends the copy ("read <source>:
// <error>" when a folder cannot be listed, else the system's text); what was
// copied stays.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const std::vector<std::string>& skips);

// The files down to three folders below `folder`, relative with '/',
// sorted byte by byte; at most 501 (which ones follows the listing order).
std::vector<std::string> list_files(const std::filesystem::path& folder);
// The listing a Worker's description shows: entries of `folder` in byte
// order as paths relative to `base` ('/' separators, a folder ending in
// '/' and followed by its own entries while `depth` is above 1), links and
// the skipped folders passed over, appended to `out` up to 200 entries.
void list_worker_files(const std::filesystem::path& base, const std::filesystem::path& folder, int depth,
                       std::vector<std::string>& out);
// Whether the files below `folder` (all depths) total at most `limit`.
bool folder_within_limit(const std::filesystem::path& folder, std::uint64_t limit = kFolderSourceLimit);

// Empties `folder`: links removed as names (their targets untouched),
// folders emptied and removed, files removed; the folder itself stays.
// "read <folder>: <error>", else the first system text.
Status remove_tree(const std::filesystem::path& folder);
// remove_tree, then the folder itself; failures ignored.
void discard_folder(const std::filesystem::path& folder);

// A Worker folder one request is making or removing: while a claim holds
// it, another claim of the same folder is not held, so a removal never
// empties a folder a new Worker is being written into, and one request's
// clean-up never takes another's Worker. An empty path is never held.
class FolderClaim {
 public:
  explicit FolderClaim(std::filesystem::path folder);
  ~FolderClaim();
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string folder_;
  bool held_ = false;
};

// Whether `path` is `base` or below it, whole components compared.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);
// Refuses a source and destination where either holds the other.
Status refuse_nested_folders(const std::filesystem::path& source, const std::filesystem::path& destination);
// The canonical form of `path` (absolute, or relative to `root`) when it
// lies at or below the canonical root: "could not resolve the project root:
// <error>", "could not resolve <candidate>: <error>", "<candidate> is
// outside the project repository".
Result<std::filesystem::path> confine_to(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace rez::cloudflare
