#include "repo/git_review/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::git_review {

const json::Record<FileHistoryQuery>& FileHistoryQuery::json_record() {
  static const auto r = json::record<FileHistoryQuery>(
      "FileHistoryQuery", json::field("path", &FileHistoryQuery::path).defaulted(),
      json::field("start", &FileHistoryQuery::start), json::field("end", &FileHistoryQuery::end),
      json::field("limit", &FileHistoryQuery::limit), json::field("skip", &FileHistoryQuery::skip),
      json::field("worktree", &FileHistoryQuery::worktree));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<FileHistoryQuery>("GET", "/api/projects/:id/git/file-history");
  routes.later({"GET /api/projects/:id/git/file-history", "POST /api/projects/:id/git/commit-selection"},
               "Git panel and agent worktrees");
}

}  // namespace rez::git_review

REZ_QUERY_RECORD(rez::git_review::FileHistoryQuery);
