#include "repo/repo_setup/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::repo_setup {

void router(api::Routes& routes) {
  // The project's own repository, made in its place or started in its folder.
  init_router(routes);
  // Where the project's code lives: a folder here, or a clone.
  code_location_router(routes);
}

}  // namespace rez::repo_setup
