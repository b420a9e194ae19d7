#pragma once
// The three-way merge of two commits' trees, in process: files both sides
// changed go through the merge core (record, JSON and JSON-lines merges),
// a few kinds of path have rules of their own, and what a side lost comes
// back as conflicts. The tree is written through a scratch index, so the
// working folder and the repository's own index are never touched.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "sync/git/git.hpp"
#include "sync/merge/merge.hpp"
#include "sync/objects/objects.hpp"

namespace rez::sync::treemerge {

struct TreeMergeResult {
  std::string tree;
  std::vector<merge::Conflict> conflicts;
};

// The name and address of the virtual base commits (and of nothing else).
inline constexpr const char* kVirtualBaseName = "REZ";
inline constexpr const char* kVirtualBaseEmail = "rez@sync.rez.local";

Result<TreeMergeResult, git::GitError> merge_trees(const git::GitCall& repo, const std::optional<std::string>& base,
                                                   const std::string& ours, const std::string& theirs,
                                                   const merge::MergeOptions& options);
// The tree to merge from: none when the commits share no history; several
// bases folded into one virtual base (up to six levels deep).
Result<std::optional<std::string>, git::GitError> merge_base_tree(const git::GitCall& repo, const std::string& ours,
                                                                  const std::string& theirs,
                                                                  const merge::MergeOptions& options, int depth = 0);
// The tree with the updates applied, built in a scratch index that is gone
// afterwards (also after a failure).
Result<std::string, git::GitError> edit_tree(const git::GitCall& repo, const std::string& tree,
                                             const std::vector<objects::IndexUpdate>& updates);
std::string merge_jsonl(std::string_view ours, std::string_view theirs);
// The "hlc" a file declares in one of its first 80 lines.
std::optional<std::string> sniff_stamp(std::string_view text);

}  // namespace rez::sync::treemerge
