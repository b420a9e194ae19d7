#include "automations/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::automations {

const json::Record<ExecutionsQuery>& ExecutionsQuery::json_record() {
  static const auto r = json::record<ExecutionsQuery>("ExecutionsQuery", json::field("status", &ExecutionsQuery::status),
                                                      json::field("workflowId", &ExecutionsQuery::workflow_id),
                                                      json::field("limit", &ExecutionsQuery::limit));
  return r;
}

const json::Record<LibraryQuery>& LibraryQuery::json_record() {
  static const auto r = json::record<LibraryQuery>("LibraryQuery", json::field("q", &LibraryQuery::q).defaulted(),
                                                   json::field("category", &LibraryQuery::category),
                                                   json::field("page", &LibraryQuery::page));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<ExecutionsQuery>("GET", "/api/automation/n8n/executions");
  routes.query<LibraryQuery>("GET", "/api/automation/n8n/library");
  routes.later({"GET /api/automation/health", "POST /api/automation/start", "GET /api/automation/mcp-http/health",
                "POST /api/automation/mcp-http/start", "GET /api/automation/n8n/status",
                "POST /api/automation/n8n/connect", "GET /api/automation/n8n/workflows",
                "POST /api/automation/n8n/workflows/:id/activate", "POST /api/automation/n8n/workflows/:id/run",
                "GET /api/automation/n8n/executions", "GET /api/automation/n8n/library",
                "GET /api/automation/n8n/library/categories", "GET /api/automation/n8n/templates",
                "GET /api/automation/n8n/templates/:source/:id", "POST /api/automation/n8n/templates/import"},
               "API handlers: runs, voice, automations opt-in");
}

}  // namespace rez::automations

REZ_QUERY_RECORD(rez::automations::ExecutionsQuery);
REZ_QUERY_RECORD(rez::automations::LibraryQuery);
