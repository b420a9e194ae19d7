#pragma once
// The git panel of a project (/api/projects/:id/git/...): its reads, the
// safe changes and the agent worktrees. Least form: the routes are served
// later; their query records are declared, so a query that does not decode
// is refused already.
namespace rez::api {
class Routes;
}

namespace rez::git_panel {

void router(api::Routes& routes);

}  // namespace rez::git_panel
