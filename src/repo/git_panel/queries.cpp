/*
 * Describes how the git panel's query records are decoded, tying each key to the member that
 * receives it. Each json_record() builds its description on the first call, in a function-local
 * static, and hands out that same object afterwards. The macro lines at the end stand outside the
 * namespace and so name the types in full.
 */
#include "repo/git_panel/queries.hpp"

#include "base/json/record.hpp"

namespace rez::git_panel {

const json::Record<WorktreeQuery>& WorktreeQuery::json_record() {
  static const auto r = json::record<WorktreeQuery>("WorktreeQuery", json::field("worktree", &WorktreeQuery::worktree));
  return r;
}

const json::Record<GitDiffQuery>& GitDiffQuery::json_record() {
  // The two switches may be left out and are then false; the optional members stay empty, which
  // get_diff reads as no limit.
  static const auto r = json::record<GitDiffQuery>(
      "GitDiffQuery", json::field("path", &GitDiffQuery::path),
      json::field("staged", &GitDiffQuery::staged).defaulted(),
      json::field("untracked", &GitDiffQuery::untracked).defaulted(), json::field("commit", &GitDiffQuery::commit),
      json::field("worktree", &GitDiffQuery::worktree));
  return r;
}

const json::Record<GitLogQuery>& GitLogQuery::json_record() {
  static const auto r = json::record<GitLogQuery>(
      "GitLogQuery", json::field("limit", &GitLogQuery::limit), json::field("skip", &GitLogQuery::skip),
      json::field("path", &GitLogQuery::path), json::field("all", &GitLogQuery::all).defaulted());
  return r;
}

const json::Record<GitFileQuery>& GitFileQuery::json_record() {
  // Without `rev` the file is read as "worktree", the copy on disk. `path` is given no default
  // here, unlike in WorktreePathQuery.
  static const auto r = json::record<GitFileQuery>(
      "GitFileQuery", json::field("path", &GitFileQuery::path),
      json::field("rev", &GitFileQuery::rev).defaults_to("worktree"), json::field("worktree", &GitFileQuery::worktree),
      json::field("max", &GitFileQuery::max));
  return r;
}

const json::Record<WorktreePathQuery>& WorktreePathQuery::json_record() {
  // A missing `path` arrives as an empty string, so the route has to deal with it.
  static const auto r = json::record<WorktreePathQuery>(
      "WorktreePathQuery", json::field("path", &WorktreePathQuery::path).defaulted(),
      json::field("force", &WorktreePathQuery::force), json::field("deleteBranch", &WorktreePathQuery::deleteBranch));
  return r;
}

const json::Record<ForceQuery>& ForceQuery::json_record() {
  static const auto r = json::record<ForceQuery>("ForceQuery", json::field("force", &ForceQuery::force).defaulted());
  return r;
}

}  // namespace rez::git_panel

REZ_QUERY_RECORD(rez::git_panel::WorktreeQuery);
REZ_QUERY_RECORD(rez::git_panel::GitDiffQuery);
REZ_QUERY_RECORD(rez::git_panel::GitLogQuery);
REZ_QUERY_RECORD(rez::git_panel::GitFileQuery);
REZ_QUERY_RECORD(rez::git_panel::WorktreePathQuery);
REZ_QUERY_RECORD(rez::git_panel::ForceQuery);
