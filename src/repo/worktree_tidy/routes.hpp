#pragma once
// GET /api/projects/:id/git/worktrees/states and POST …/worktrees/prune.
namespace rez::api {
class Routes;
}

namespace rez::worktree_tidy {

void router(api::Routes& routes);

}  // namespace rez::worktree_tidy
