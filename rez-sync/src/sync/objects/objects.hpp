#pragma once
// Git objects, index files and revision facts read and written directly,
// without a checkout and without moving HEAD. Each operation is one git
// run with a fixed argument list (work on many objects goes through one
// batch; an empty batch starts no git). Object ids are full 40-digit texts.
//
// The scratch index: temp_index_path names a file in the git folder and
// with_index gives a copy of the call whose git processes use it, so a tree
// can be built without touching the repository's own index.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result/result.hpp"
#include "sync/git/git.hpp"

namespace rez::sync::objects {

using git::GitCall;
using git::GitError;

struct TreeChange {
  std::string path;
  std::string old_mode, new_mode, old_id, new_id;
  char status = 'M';
  bool operator==(const TreeChange&) const = default;
};

struct IndexUpdate {
  std::string path;
  std::optional<std::string> mode;  // none: remove the path
  std::string id;
  static IndexUpdate set(std::string mode, std::string id, std::string path) {
    return {std::move(path), std::move(mode), std::move(id)};
  }
  static IndexUpdate remove(std::string path) { return {std::move(path), std::nullopt, {}}; }
};

struct TreeEntry {
  std::string mode;
  std::string id;
  bool operator==(const TreeEntry&) const = default;
};
using TreeListing = std::unordered_map<std::string, TreeEntry>;

Result<std::vector<TreeChange>, GitError> diff_trees(const GitCall& repo, const std::string& from,
                                                     const std::string& to);
// The raw diff output read as git prints it (tests feed odd inputs).
std::vector<TreeChange> parse_raw_diff(std::string_view out);

Result<void, GitError> update_index(const GitCall& repo, const std::vector<IndexUpdate>& updates);
std::string index_info_input(const std::vector<IndexUpdate>& updates);

// One byte string per id, in order, from one "cat-file --batch".
Result<std::vector<std::string>, GitError> read_blobs(const GitCall& repo, const std::vector<std::string>& ids);
Result<std::vector<std::string>, GitError> parse_batch(std::string_view out, const std::vector<std::string>& ids);
// Sizes of the ids from one "cat-file --batch-check"; none for a missing or
// non-blob object.
Result<std::vector<std::optional<std::uint64_t>>, GitError> blob_sizes(const GitCall& repo,
                                                                        const std::vector<std::string>& ids);

Result<std::string, GitError> write_blob(const GitCall& repo, std::string_view bytes);
Result<std::string, GitError> read_blob(const GitCall& repo, const std::string& id);

// Every blob (and gitlink) of the whole tree by its path.
Result<TreeListing, GitError> list_tree(const GitCall& repo, const std::string& treeish);
TreeListing parse_tree_listing(std::string_view out);

Result<std::string, GitError> tree_id(const GitCall& repo, const std::string& rev);
Result<std::string, GitError> commit_id(const GitCall& repo, const std::string& rev);
// Seconds since 1970 of the commit; none on any failure.
std::optional<std::int64_t> commit_time(const GitCall& repo, const std::string& rev);
Result<bool, GitError> is_ancestor(const GitCall& repo, const std::string& ancestor, const std::string& descendant);

// <git folder>/rez-merge-<pid>-<nanoseconds>.index (not created).
Result<std::filesystem::path, GitError> temp_index_path(const GitCall& repo);
GitCall with_index(const GitCall& repo, const std::filesystem::path& index_path);

// Exactly "100644" or "100755".
bool is_regular_mode(std::string_view mode);

}  // namespace rez::sync::objects
