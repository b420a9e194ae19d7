#include "automations/workflows_routes/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::workflows_routes {

const json::Record<WorkflowsQuery>& WorkflowsQuery::json_record() {
  static const auto r = json::record<WorkflowsQuery>("WorkflowsQuery", json::field("project", &WorkflowsQuery::project),
                                                     json::field("refresh", &WorkflowsQuery::refresh));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<WorkflowsQuery>("GET", "/api/automations/workflows");
  routes.later({"GET /api/automations/workflows", "POST /api/automations/workflows/:wid/rerun",
                "POST /api/automations/workflows/:wid/pause", "POST /api/automations/workflows/:wid/resume",
                "POST /api/automations/workflows/:wid/cancel"},
               "File-system API and file search");
}

}  // namespace rez::workflows_routes

REZ_QUERY_RECORD(rez::workflows_routes::WorkflowsQuery);
