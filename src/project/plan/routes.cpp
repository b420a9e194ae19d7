#include "project/plan/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::plan {

void router(api::Routes& routes) {
  project::bind_plan_routes(routes);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/projects/:id/guide/:section"}, "API handlers: styles, instructions, scans, git");
  routes.later({"POST /api/projects/:id/blocks/:block_id/run"}, "API handlers: storage, databases, records");
  routes.later({"POST /api/projects/:id/guide"}, "API handlers: seat spawn and live panes");
}

}  // namespace rez::plan
