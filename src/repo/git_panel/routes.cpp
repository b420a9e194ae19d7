#include "repo/git_panel/routes.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/git/status.hpp"
#include "repo/git_panel/queries.hpp"
#include "repo/repo_setup/queries.hpp"
#include "repo/repofs/repofs.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::git_panel {

namespace fs = std::filesystem;

namespace {

// A failure of the family: {error, repo: the repository status record}; a
// 400 of a project whose folder is plain (no version control) is 409
// {error, repo, repoStatus}.
api::Failure repo_failure(std::string text, const project::Project& p) {
  const api::ApiError e = api::from_text(std::move(text));
  json::Value record = resolve::repo_report(p.meta.repo, p.meta.working_dir);
  const json::Value* state = record.find("state");
  if (e.status == 400 && state && state->is_string() && state->as_string() == "plain") {
    auto why = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
    return api::error_with(409, why ? std::string() : why.error().message,
                           json::Value(json::Object{{"repo", record}, {"repoStatus", record}}));
  }
  return api::error_with(e.status, e.message, json::Value(json::Object{{"repo", record}}));
}

// The checkout a request names: the repository itself, or one of its
// worktrees.
Result<fs::path> checkout_of(const project::Project& p, const std::optional<std::string>& worktree) {
  if (worktree && !text::trim(*worktree).empty()) return repofs::repository_path(p, text::trim(*worktree));
  auto repo = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
  if (!repo) return std::unexpected(std::move(repo.error()));
  return fs::path(*repo);
}

Result<json::Value, api::Failure> get_status(api::Context& cx, const api::Param<"id">& id, const WorktreeQuery& q) {
  auto p = project_reads::get(cx.state().root, id.value);
  if (!p) return std::unexpected(api::Failure(api::from_text(std::move(p.error().message))));
  auto folder = checkout_of(*p, q.worktree);
  if (!folder) return std::unexpected(repo_failure(std::move(folder.error().message), *p));
  auto st = git::status(*folder);
  if (!st) return std::unexpected(repo_failure(std::move(st.error().message), *p));
  json::Object o;
  o.push_back("repo", p->meta.repo ? json::Value(*p->meta.repo) : json::Value());
  o.push_back("repoStatus", resolve::repo_report(p->meta.repo, p->meta.working_dir));
  o.push_back("status", json::to_value(*st));
  return json::Value(std::move(o));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/git/status", &get_status);
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/projects/:id/git/tools",
                "GET /api/projects/:id/git/worktrees",
                "POST /api/projects/:id/git/rebase/continue",
                "GET /api/projects/:id/git/stashes",
                "POST /api/projects/:id/git/branch",
                "POST /api/projects/:id/git/checkout",
                "GET /api/projects/:id/git/commit/:hash",
                "GET /api/projects/:id/git/diff",
                "GET /api/projects/:id/git/file",
                "GET /api/projects/:id/git/log",
                "POST /api/projects/:id/git/merge/abort",
                "POST /api/projects/:id/git/rebase",
                "POST /api/projects/:id/git/rebase/abort",
                "POST /api/projects/:id/git/sync",
                "POST /api/projects/:id/git/tag",
                "GET /api/projects/:id/git/tags",
                "POST /api/projects/:id/git/worktree",
                "DELETE /api/projects/:id/git/worktree",
                "DELETE /api/projects/:id/git/worktree/:name",
                "GET /api/projects/:id/git/worktree/:name/stat",
                "GET /api/projects/:id/git/worktree/stat",
                "GET /api/projects/:id/git/blame",
                "GET /api/projects/:id/git/branches",
                "POST /api/projects/:id/git/discard",
                "POST /api/projects/:id/git/merge",
                "POST /api/projects/:id/git/remote",
                "GET /api/projects/:id/git/remotes",
                "POST /api/projects/:id/git/stage",
                "GET /api/projects/:id/git/stamp",
                "POST /api/projects/:id/git/stash",
                "POST /api/projects/:id/git/unstage",
                "POST /api/projects/:id/git/commit",
                "POST /api/projects/:id/git/tools/launch",
                "GET /api/projects/:id/git/worktree/size"},
               "Git panel and agent worktrees");
  // The queries of the rows above, decoded before they are served too.
  for (const char* path :
       {"/api/projects/:id/git/branches", "/api/projects/:id/git/tags", "/api/projects/:id/git/remotes",
        "/api/projects/:id/git/stamp"})
    routes.query<WorktreeQuery>("GET", path);
  routes.query<GitDiffQuery>("GET", "/api/projects/:id/git/diff");
  routes.query<GitLogQuery>("GET", "/api/projects/:id/git/log");
  routes.query<GitFileQuery>("GET", "/api/projects/:id/git/file");
  routes.query<repo_setup::PathQuery>("GET", "/api/projects/:id/git/blame");
  routes.query<WorktreePathQuery>("GET", "/api/projects/:id/git/worktree/stat");
  routes.query<WorktreePathQuery>("DELETE", "/api/projects/:id/git/worktree");
  routes.query<WorktreePathQuery>("GET", "/api/projects/:id/git/worktree/size");
  routes.query<ForceQuery>("DELETE", "/api/projects/:id/git/worktree/:name");
}

}  // namespace rez::git_panel
