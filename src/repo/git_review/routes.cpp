/*
 * Answers two HTTP routes of a project, one reading a file's history and one committing a
 * selection. Each handler first resolves the project id and optional worktree to a folder, then
 * leaves the git work to file_history or commit_selection and turns an error into an api::Failure.
 * The router function binds the handlers to their paths.
 */
#include "repo/git_review/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "repo/git_ops/frame.hpp"
#include "repo/git_review/review.hpp"

namespace rez::git_review {

namespace fs = std::filesystem;

const json::Record<FileHistoryQuery>& FileHistoryQuery::json_record() {
  static const auto r = json::record<FileHistoryQuery>(
      "FileHistoryQuery", json::field("path", &FileHistoryQuery::path).defaulted(),
      json::field("start", &FileHistoryQuery::start), json::field("end", &FileHistoryQuery::end),
      json::field("limit", &FileHistoryQuery::limit), json::field("skip", &FileHistoryQuery::skip),
      json::field("worktree", &FileHistoryQuery::worktree));
  return r;
}

namespace {

using Answer = Result<json::Value, api::Failure>;

Answer get_file_history(api::Context& cx, const api::Param<"id">& id, const FileHistoryQuery& q) {
  auto folder = git_ops::repo_dir(cx, id.value, q.worktree);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto v = file_history(*folder, q);
  if (!v) return std::unexpected(git_ops::refusal_of(std::move(v.error().message)));
  return std::move(*v);
}

Answer post_commit_selection(api::Context& cx, const api::Param<"id">& id, const SelectionBody& b) {
  auto folder = git_ops::repo_dir(cx, id.value, b.worktree);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto v = commit_selection(*folder, b.commit);
  // The whole error is handed over, kind included, whereas a history error carries only its
  // message into the refusal.
  if (!v) return std::unexpected(git_ops::failure_of(v.error()));
  const json::Value args(json::Object{{"files", b.commit.files.size()}, {"amend", b.commit.amend}});
  // Runs only once the commit exists, so a refused selection logs nothing. If logging fails, the
  // caller gets that failure although the commit stands.
  if (auto logged = git_ops::log_change(cx, id.value, "git_commit_selection", args); !logged)
    return std::unexpected(std::move(logged.error()));
  return std::move(*v);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/git/file-history", &get_file_history);
  routes.post("/api/projects/:id/git/commit-selection", &post_commit_selection);
}

}  // namespace rez::git_review

REZ_QUERY_RECORD(rez::git_review::FileHistoryQuery);
