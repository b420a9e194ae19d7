#include "repo/fs_git/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/fs_git/repo_path.hpp"

namespace rez::fs_git {

namespace {

Result<CommitDetail, api::Failure> get_commit(api::Context& cx, const api::Param<"hash">& hash) {
  auto q = api::query_fields(cx.request().query, {"repo"});
  if (!q) return std::unexpected(api::Failure(std::move(q.error())));
  auto repo = resolve_repo(files_root(cx.state().root), (*q)[0]);
  if (!repo) return std::unexpected(api::error_body(400, repo.error().message));
  auto got = read_commit(*repo, hash.value);
  if (!got) {
    const std::string& t = got.error().message;
    bool missing = t.find("no such") != std::string::npos || t.find("No such file") != std::string::npos;
    return std::unexpected(api::error_body(missing ? 404 : 400, t));
  }
  return std::move(*got);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/fs/git/commit/:hash", &get_commit); }

}  // namespace rez::fs_git
