#include "repo/fs_git/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/fs_git/queries.hpp"
#include "repo/fs_git/repo_path.hpp"

namespace rez::fs_git {

namespace {

Result<CommitDetail, api::Failure> get_commit(api::Context& cx, const RepoQuery& q, const api::Param<"hash">& hash) {
  auto repo = resolve_repo(files_root(cx.state().root), q.repo);
  if (!repo) return std::unexpected(api::error_body(400, repo.error().message));
  auto got = read_commit(*repo, hash.value);
  if (!got) {
    return std::unexpected(api::error_body(std::move(got.error().message)));
  }
  return std::move(*got);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/fs/git/commit/:hash", &get_commit);
  routes.later({
                "GET /api/fs/git/repos", "GET /api/fs/git/status", "GET /api/fs/git/stamp",
                "GET /api/fs/git/log", "GET /api/fs/git/diff", "GET /api/fs/git/file",
                "GET /api/fs/git/branches", "GET /api/fs/git/remotes", "GET /api/fs/git/stashes",
                "GET /api/fs/git/tags", "GET /api/fs/git/blame", "POST /api/fs/git/stage",
                "POST /api/fs/git/unstage", "POST /api/fs/git/discard", "POST /api/fs/git/commit",
                "POST /api/fs/git/branch", "POST /api/fs/git/tag", "POST /api/fs/git/checkout",
                "POST /api/fs/git/merge", "POST /api/fs/git/merge/abort", "POST /api/fs/git/sync",
                "POST /api/fs/git/stash"},
               "Git panel");
  // The reads served later refuse a query that does not decode already.
  routes.query<FsReposQuery>("GET", "/api/fs/git/repos");
  for (const char* path : {"/api/fs/git/branches", "/api/fs/git/tags", "/api/fs/git/stashes", "/api/fs/git/stamp",
                           "/api/fs/git/remotes"})
    routes.query<RepoQuery>("GET", path);
  routes.query<FsLogQuery>("GET", "/api/fs/git/log");
  routes.query<FsDiffQuery>("GET", "/api/fs/git/diff");
  routes.query<FsFileQuery>("GET", "/api/fs/git/file");
  routes.query<FsBlameQuery>("GET", "/api/fs/git/blame");
  routes.query<FsStatusQuery>("GET", "/api/fs/git/status");
}

}  // namespace rez::fs_git
