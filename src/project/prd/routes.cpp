#include "project/prd/routes.hpp"

#include "control/api/adapter.hpp"
#include "project/prd/queries.hpp"

namespace rez::prd {

void router(api::Routes& routes) {
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/projects/:id/prd", "GET /api/projects/:id/prd/lint"},
               "API handlers: runs, voice, automations opt-in");
  routes.later({"GET /api/projects/:id/prd/export"}, "API handlers: styles, instructions, scans, git");
  routes.later({"POST /api/projects/:id/prd/generate"}, "API handlers: storage, databases, records");
  routes.query<PrdExportQuery>("GET", "/api/projects/:id/prd/export");
}

}  // namespace rez::prd
