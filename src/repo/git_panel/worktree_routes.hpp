#pragma once
// The git panel's worktree rows: git's worktree list of the project's
// repository, a new worktree for agents, and one worktree by folder or by
// its short name (stat, size, delete).
namespace rez::api {
class Routes;
}

namespace rez::git_panel {

void worktree_router(api::Routes& routes);

}  // namespace rez::git_panel
