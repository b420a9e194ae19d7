#pragma once
// The worktree routes: POST /api/projects/:id/worktree-select.
namespace rez::api {
class Routes;
}

namespace rez::worktrees {
void router(api::Routes& routes);
}
