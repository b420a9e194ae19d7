#include "repo/git_panel/routes.hpp"

#include "control/api/adapter.hpp"
#include "repo/git_panel/queries.hpp"
#include "repo/repo_setup/queries.hpp"

namespace rez::git_panel {

void router(api::Routes& routes) {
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
                "GET /api/projects/:id/git/status",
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
       {"/api/projects/:id/git/status", "/api/projects/:id/git/branches", "/api/projects/:id/git/tags",
        "/api/projects/:id/git/remotes", "/api/projects/:id/git/stamp"})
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
