#pragma once
// The query records of the Files view's git routes (/api/fs/git/...): each
// names its repository by its top folder relative to the Files root (the
// empty text is the root itself). The router decodes them before the
// handler runs.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::fs_git {

// GET /api/fs/git/repos: the folder whose repositories are listed (empty:
// the root).
struct FsReposQuery {
  std::string path;
  static constexpr bool kQuery = true;
  static const json::Record<FsReposQuery>& json_record();
};

// The repository alone: branches, tags, stashes, stamp, remotes and one
// commit. Also the body of POST /api/fs/git/merge/abort.
struct RepoQuery {
  std::string repo;
  static constexpr bool kQuery = true;
  static const json::Record<RepoQuery>& json_record();
};

// GET /api/fs/git/log: how many commits (the handler takes 50 when none, at
// most 200, and 1 for 0), how many to pass over, one file's history, and
// whether every ref counts.
struct FsLogQuery {
  std::string repo;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> skip;
  std::optional<std::string> path;
  bool all = false;
  static constexpr bool kQuery = true;
  static const json::Record<FsLogQuery>& json_record();
};

// GET /api/fs/git/diff: a path to limit it to, the staged side, untracked
// files, or one commit's own change.
struct FsDiffQuery {
  std::string repo;
  std::optional<std::string> path;
  bool staged = false;
  bool untracked = false;
  std::optional<std::string> commit;
  static constexpr bool kQuery = true;
  static const json::Record<FsDiffQuery>& json_record();
};

// GET /api/fs/git/file: one file at "worktree" (on disk), "index", "head"
// or a commit hash, and the most bytes of it to answer.
struct FsFileQuery {
  std::string repo;
  std::string path;
  std::string rev;
  std::optional<std::uint64_t> max;
  static constexpr bool kQuery = true;
  static const json::Record<FsFileQuery>& json_record();
};

// GET /api/fs/git/blame: the file whose line runs are answered.
struct FsBlameQuery {
  std::string repo;
  std::string path;
  static constexpr bool kQuery = true;
  static const json::Record<FsBlameQuery>& json_record();
};

// GET /api/fs/git/status: `since` is the stamp of an earlier answer; equal
// to a watched repository's stamp, nothing changed and git does not run.
struct FsStatusQuery {
  std::string repo;
  std::optional<std::string> since;
  static constexpr bool kQuery = true;
  static const json::Record<FsStatusQuery>& json_record();
};

}  // namespace rez::fs_git
