#include "terminals/tab_bridge/routes.hpp"

#include "control/api/adapter.hpp"
#include "terminals/tab_bridge/queries.hpp"
#include "files/run_scripts/queries.hpp"

namespace rez::tab_bridge {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/projects/:id/center-tabs", "POST /api/projects/:id/center-tabs",
                "POST /api/projects/:id/center-tabs/report", "DELETE /api/projects/:id/center-tabs/:tab_id",
                "POST /api/projects/:id/center-tabs/:tab_id/resume", "POST /api/projects/:id/center-tabs/:tab_id/run",
                "POST /api/projects/:id/center-tabs/:tab_id/split", "GET /api/projects/:id/resumable",
                "GET /api/center-tabs/resume-plan"},
               "Remote access and service-to-window bridge");
  // The queries of the rows above, decoded before they are served too.
  routes.query<run_scripts::ProjectWorktreeQuery>("GET", "/api/projects/:id/resumable");
  routes.query<run_scripts::ProjectWorktreeQuery>("POST", "/api/projects/:id/center-tabs/:tab_id/resume");
  routes.query<ResumePlanQuery>("GET", "/api/center-tabs/resume-plan");
}

}  // namespace rez::tab_bridge
