#include "repo/repo_setup/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::repo_setup {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"POST /api/projects/:id/repo/init", "POST /api/projects/:id/repo/init-here"},
               "Cloud plumbing: D1 browser, publish, bundles");
  // Where the project's code lives: a folder here, or a clone.
  code_location_router(routes);
}

}  // namespace rez::repo_setup
