#pragma once
// The query records of a project's git panel routes (/api/projects/:id/
// git/...). `worktree` names a checkout as the project's worktree list gives
// it; none reads the project's repository itself.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::git_panel {

// GET status, branches, tags, remotes and stamp.
struct WorktreeQuery {
  std::optional<std::string> worktree;
  static constexpr bool kQuery = true;
  static const json::Record<WorktreeQuery>& json_record();
};

// GET diff: a path to limit it to, the staged side, untracked files, or one
// commit against its first parent (a root commit against the empty tree).
struct GitDiffQuery {
  std::optional<std::string> path;
  bool staged = false;
  bool untracked = false;
  std::optional<std::string> commit;
  std::optional<std::string> worktree;
  static constexpr bool kQuery = true;
  static const json::Record<GitDiffQuery>& json_record();
};

// GET log: how many commits (the handler takes 50 when none, at most 200,
// and 1 for 0), how many to pass over, one file's history following
// renames, and whether every ref counts.
struct GitLogQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> skip;
  std::optional<std::string> path;
  bool all = false;
  static constexpr bool kQuery = true;
  static const json::Record<GitLogQuery>& json_record();
};

// GET file: one file at "worktree" (on disk), "index", "head" or a commit
// hash, from the main checkout or one of the project's worktrees, and the
// most bytes of it to answer.
struct GitFileQuery {
  std::string path;
  std::string rev;
  std::optional<std::string> worktree;
  std::optional<std::uint64_t> max;
  static constexpr bool kQuery = true;
  static const json::Record<GitFileQuery>& json_record();
};

// GET worktree/stat, DELETE worktree and GET worktree/size: a worktree by
// its folder as the listing gives it, and the deletion's switches as text
// (which spellings mean yes is the route's).
struct WorktreePathQuery {
  std::string path;
  std::optional<std::string> force;
  std::optional<std::string> deleteBranch;
  static constexpr bool kQuery = true;
  static const json::Record<WorktreePathQuery>& json_record();
};

// DELETE worktree/:name, and DELETE /api/projects/:id/collections/:col:
// remove although there is work (uncommitted changes; records) to lose.
struct ForceQuery {
  bool force = false;
  static constexpr bool kQuery = true;
  static const json::Record<ForceQuery>& json_record();
};

}  // namespace rez::git_panel
