#pragma once
// A project's repository and working tree (/api/projects/:id/repo...): its
// making, cloning and first commit, and the window's reads and changes of
// its files. Least form: the routes are served later; their query records
// are declared, so a query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::repo_setup {

void router(api::Routes& routes);
// POST /api/projects/:id/repo and …/repo/clone (code_location.cpp).
void code_location_router(api::Routes& routes);

}  // namespace rez::repo_setup
