#pragma once
// A repository's worktrees through the engine: git's listing and the match
// of a path against it, a new worktree on a branch of its own, what one
// holds that the repository's branch does not, its removal, and the two
// small runs the worktree clean-up needs (patch ids fed on standard input,
// a yes-or-no git).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "control/worktree_registry/registry.hpp"
#include "repo/git/upkeep.hpp"

namespace rez::git {

using worktrees::Worktree;

// The porcelain listing read into entries, in git's order (is_main left
// false: list_worktrees marks the first).
std::vector<Worktree> parse_worktree_list(std::string_view porcelain);
// `worktree list --porcelain` in the repository (20 s); the first entry is
// the main checkout. "git worktree list failed: <git's words>".
Result<std::vector<Worktree>> list_worktrees(const std::filesystem::path& repo);

struct FoundWorktree {
  std::size_t index = 0;  // 0: the main checkout
  Worktree entry;
};
// The listed worktree a path names: the same text once trimmed of white
// space with both separators spelled '/', else the same folder once both
// are canonical (listed folders that cannot be canonicalised are passed
// over; a path that cannot be canonicalised matches nothing more).
std::optional<FoundWorktree> match_worktree(const std::vector<Worktree>& listed, std::string_view path);
// A fresh listing, then match_worktree; git's failure as its sentence.
Result<std::optional<FoundWorktree>> find_worktree(const std::filesystem::path& repo, std::string_view path);

// The usable worktree name of a requested one: trimmed; ASCII letters,
// digits, '.', '_' and '-' kept, every run of other characters one '-'
// (none at either end). "the worktree name is empty", "'<name>' has no
// usable characters for a worktree name", "'<name>' is not a usable
// worktree name — it must not contain '..'", "... must not start with '-'".
Result<std::string> worktree_name(std::string_view requested);

// The branch HEAD of the checkout is on ("HEAD" when detached), or
// "could not determine this repository's current branch" / git's words.
Result<std::string> abbrev_head(const std::filesystem::path& folder);

// A new worktree at `folder` (which must not exist yet) on the branch
// `branch` (default: the usable name), made from `base` (default: the
// repository's current branch); a branch that exists already is checked
// out there instead. The answer is the worktree as git lists it.
// "<folder> already exists", "could not create <parent>: <error>", git's
// words, "the worktree was created at <folder> but did not show up in `git
// worktree list` afterward".
Result<Worktree> worktree_add(const std::filesystem::path& repo, const std::filesystem::path& folder,
                                           std::string_view name, const std::optional<std::string>& base,
                                           const std::optional<std::string>& branch);

// What a worktree holds that the repository's branch does not.
struct WorktreeStat {
  std::optional<std::string> branch;  // null when detached
  std::string base;                   // the main checkout's branch, or "HEAD"
  std::uint32_t ahead = 0;
  std::string committed;              // diff --shortstat base...HEAD
  std::vector<std::string> dirty;     // the first 50 short-status lines
  std::uint64_t dirty_count = 0;
  std::string uncommitted;            // diff --shortstat HEAD
  bool clean = false;
  static const json::Record<WorktreeStat>& json_record();
};
inline constexpr std::size_t kStatDirtyLines = 50;
Result<WorktreeStat> worktree_stat(const std::filesystem::path& worktree, const std::filesystem::path& repo);

// Removing and pruning worktrees: upkeep.hpp.

// `patch-id --stable` of the text (fed on standard input): the (patch id,
// commit id) pairs in git's order. "could not run git: <error>", "git
// patch-id: <git's words>".
Result<std::vector<std::pair<std::string, std::string>>> patch_ids(const std::filesystem::path& folder,
                                                                                std::string_view diff);

// Whether git started and exited 0.
bool succeeds(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace rez::git
