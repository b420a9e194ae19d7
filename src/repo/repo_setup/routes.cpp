#include "repo/repo_setup/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::repo_setup {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"POST /api/projects/:id/repo", "POST /api/projects/:id/repo/init",
                "POST /api/projects/:id/repo/init-here", "POST /api/projects/:id/repo/clone"},
               "Cloud plumbing: D1 browser, publish, bundles");
}

}  // namespace rez::repo_setup
