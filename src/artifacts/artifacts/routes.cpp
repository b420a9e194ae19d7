#include "artifacts/artifacts/routes.hpp"

#include "artifacts/artifacts/queries.hpp"
#include "control/api/adapter.hpp"
#include "repo/repo_setup/queries.hpp"

namespace rez::artifacts {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later(
      {"POST /api/projects/:id/artifacts", "GET /api/projects/:id/publish", "POST /api/projects/:id/publish",
       "GET /api/projects/:id/artifact", "GET /api/projects/:id/artifacts/list", "POST /api/projects/:id/artifacts/new",
       "GET /api/projects/:id/artifacts/:aid", "PUT /api/projects/:id/artifacts/:aid",
       "DELETE /api/projects/:id/artifacts/:aid", "POST /api/projects/:id/artifacts/:aid/lock",
       "GET /api/projects/:id/artifacts/:aid/answers", "PUT /api/projects/:id/artifacts/:aid/answers",
       "GET /api/projects/:id/artifacts/:aid/html", "POST /api/projects/:id/artifacts/:aid/publish",
       "POST /api/projects/:id/artifacts/:aid/unpublish", "POST /api/projects/:id/artifacts/:aid/pdf",
       "GET /api/artifacts/settings", "PUT /api/artifacts/settings", "GET /api/artifacts/templates"},
      "Artifacts and outside integrations");
  // The query of the read of one project file with its hash, decoded before
  // it is served too.
  routes.query<repo_setup::PathQuery>("GET", "/api/projects/:id/artifact");
  // The removal's, which the canvas removal takes too.
  routes.query<DeleteLockQuery>("DELETE", "/api/projects/:id/artifacts/:aid");
}

}  // namespace rez::artifacts
