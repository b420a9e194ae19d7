#pragma once
// A project's repository and working tree (/api/projects/:id/repo...): its
// making, cloning and first commit, and the window's reads and changes of
// its files.
namespace rez::api {
class Routes;
}

namespace rez::repo_setup {

void router(api::Routes& routes);
// POST /api/projects/:id/repo and …/repo/clone (code_location.cpp).
void code_location_router(api::Routes& routes);
// POST /api/projects/:id/repo/init and …/repo/init-here (init.cpp).
void init_router(api::Routes& routes);

}  // namespace rez::repo_setup
