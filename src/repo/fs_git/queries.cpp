/*
 * Describes to the JSON layer how each git query struct is decoded: the key of every field, the
 * member it fills, and its default if it has one. Each json_record builds its description once, in
 * a function-local static that C++ initialises safely across threads, and returns a reference that
 * stays valid for later calls. The macro lines at the end name the same structs.
 */
#include "repo/fs_git/queries.hpp"

#include "base/json/record.hpp"

namespace rez::fs_git {

const json::Record<FsReposQuery>& FsReposQuery::json_record() {
  static const auto r = json::record<FsReposQuery>("FsReposQuery", json::field("path", &FsReposQuery::path).defaulted());
  return r;
}

const json::Record<RepoQuery>& RepoQuery::json_record() {
  static const auto r = json::record<RepoQuery>("RepoQuery", json::field("repo", &RepoQuery::repo));
  return r;
}

// limit stays optional so that a missing value can be told from 0: the handler takes 50 for the
// first and 1 for the second.
const json::Record<FsLogQuery>& FsLogQuery::json_record() {
  static const auto r = json::record<FsLogQuery>(
      "FsLogQuery", json::field("repo", &FsLogQuery::repo), json::field("limit", &FsLogQuery::limit),
      json::field("skip", &FsLogQuery::skip), json::field("path", &FsLogQuery::path),
      json::field("all", &FsLogQuery::all).defaulted());
  return r;
}

const json::Record<FsDiffQuery>& FsDiffQuery::json_record() {
  static const auto r = json::record<FsDiffQuery>(
      "FsDiffQuery", json::field("repo", &FsDiffQuery::repo), json::field("path", &FsDiffQuery::path),
      json::field("staged", &FsDiffQuery::staged).defaulted(),
      json::field("untracked", &FsDiffQuery::untracked).defaulted(), json::field("commit", &FsDiffQuery::commit));
  return r;
}

// The struct gives rev no initial value of its own, so "worktree" comes only from this
// description; an FsFileQuery built directly in code starts with an empty rev.
const json::Record<FsFileQuery>& FsFileQuery::json_record() {
  static const auto r = json::record<FsFileQuery>(
      "FsFileQuery", json::field("repo", &FsFileQuery::repo), json::field("path", &FsFileQuery::path),
      json::field("rev", &FsFileQuery::rev).defaults_to("worktree"), json::field("max", &FsFileQuery::max));
  return r;
}

const json::Record<FsBlameQuery>& FsBlameQuery::json_record() {
  static const auto r = json::record<FsBlameQuery>("FsBlameQuery", json::field("repo", &FsBlameQuery::repo),
                                                   json::field("path", &FsBlameQuery::path));
  return r;
}

const json::Record<FsStatusQuery>& FsStatusQuery::json_record() {
  static const auto r = json::record<FsStatusQuery>("FsStatusQuery", json::field("repo", &FsStatusQuery::repo),
                                                    json::field("since", &FsStatusQuery::since));
  return r;
}

}  // namespace rez::fs_git

// These stand outside the namespace, hence the full names. A new query struct needs its line here
// as well as its json_record.
REZ_QUERY_RECORD(rez::fs_git::FsReposQuery);
REZ_QUERY_RECORD(rez::fs_git::RepoQuery);
REZ_QUERY_RECORD(rez::fs_git::FsLogQuery);
REZ_QUERY_RECORD(rez::fs_git::FsDiffQuery);
REZ_QUERY_RECORD(rez::fs_git::FsFileQuery);
REZ_QUERY_RECORD(rez::fs_git::FsBlameQuery);
REZ_QUERY_RECORD(rez::fs_git::FsStatusQuery);
