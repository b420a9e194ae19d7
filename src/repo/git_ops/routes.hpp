#pragma once
// The seventeen routes of a project's git operations under
// /api/projects/:id/git/: history, recent branches, compare, the reset and
// its preview, the rebase plan and the interactive rebase, hunks listed
// and applied, cherry-pick, revert, the operation controls, branch rename,
// pushing and updating a named branch, and the force push with its preview.
// The person-only steps answer 403 to anyone but the window before the
// project is even looked up.
namespace rez::api {
class Routes;
}

namespace rez::git_ops {

void router(api::Routes& routes);

}  // namespace rez::git_ops
