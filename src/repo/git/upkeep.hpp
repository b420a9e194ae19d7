#pragma once
// Keeping a repository tidy around the agents' work: removing and pruning
// worktrees, the repository's private ignore list (info/exclude) holding
// the lines the service needs, and the nested repositories git reports
// while it stages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::git {

// How far an agent's worktree has moved from the main checkout's branch.
struct WorktreeSummary {
  std::optional<std::string> branch;  // none when detached there
  std::string base;                   // the main checkout's branch
  std::uint32_t ahead = 0;            // commits the base lacks
  std::string committed;              // their --shortstat; empty when none
  std::vector<std::string> dirty;     // the first 50 lines of status --porcelain -uall
  std::uint32_t dirty_count = 0;      // every such line
  std::string uncommitted;            // --shortstat of the changes against HEAD
  bool clean = false;                 // nothing ahead, nothing dirty
  static const json::Record<WorktreeSummary>& json_record();
};
// The summary of `worktree` against the branch `main` is on; every step but
// the branch and the uncommitted summary must succeed (git's words).
Result<WorktreeSummary> worktree_summary(const std::filesystem::path& main, const std::filesystem::path& worktree);

// `worktree remove [--force] <path>` (30 s); git's trimmed text on failure.
Status worktree_remove(const std::filesystem::path& folder, const std::filesystem::path& path, bool force);
// `worktree prune` (30 s).
Status worktree_prune(const std::filesystem::path& folder);

// The repository's info/exclude file as git names it (a linked worktree's
// common folder included); none when git cannot say.
std::optional<std::filesystem::path> exclude_path(const std::filesystem::path& folder);
// Appends each line the file does not hold yet (a present line may carry
// surrounding blanks), a newline first when the file does not end in one,
// and writes the file whole once; nothing is written when every line is
// there. A failed write is logged ("could not update <path>: <error>").
void add_excludes(const std::filesystem::path& folder, const std::vector<std::string>& lines);
// The same, to an exclude file the caller already asked git for.
void add_excludes_to(const std::filesystem::path& file, const std::vector<std::string>& lines);

// The lines that keep what is never committed on the person's behalf out of
// every commit the service makes itself (first commits, automatic pushes):
// dependency folders, local environment files and key files; a heading line
// first.
const std::vector<std::string>& checkpoint_excludes();
// add_excludes of those lines; never fails (a failed write is logged).
void ensure_checkpoint_excludes(const std::filesystem::path& folder);

// The nested repositories `git add` named in its output: "warning: adding
// embedded git repository: <path>" and "error: '<path>' does not have a
// commit checked out", trailing '/' dropped, each once, in order.
std::vector<std::string> embedded_repos(std::string_view output);

}  // namespace rez::git
