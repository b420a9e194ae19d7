#include "files/run_scripts/routes.hpp"

#include "control/api/adapter.hpp"
#include "files/run_scripts/queries.hpp"

namespace rez::run_scripts {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/projects/:id/run-scripts", "PUT /api/projects/:id/run-scripts/custom/:name",
                "DELETE /api/projects/:id/run-scripts/custom/:name"},
               "Run scripts and system checks");
  // The queries of the rows above, decoded before they are served too.
  routes.query<ProjectWorktreeQuery>("GET", "/api/projects/:id/run-scripts");
  for (const char* method : {"PUT", "DELETE"})
    routes.query<ProjectWorktreeQuery>(method, "/api/projects/:id/run-scripts/custom/:name");
}

}  // namespace rez::run_scripts
