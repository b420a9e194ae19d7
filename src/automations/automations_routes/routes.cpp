#include "automations/automations_routes/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"

namespace rez::automations_routes {

const json::Record<AutomationsQuery>& AutomationsQuery::json_record() {
  static const auto r = json::record<AutomationsQuery>(
      "AutomationsQuery", json::field("project", &AutomationsQuery::project), json::field("kind", &AutomationsQuery::kind),
      json::field("trigger", &AutomationsQuery::trigger), json::field("state", &AutomationsQuery::state));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<AutomationsQuery>("GET", "/api/automations");
  routes.later({"GET /api/automations", "POST /api/automations", "POST /api/automations/validate",
                "GET /api/automations/capabilities", "GET /api/automations/runs", "GET /api/automations/runs/:run_id",
                "GET /api/automations/:id", "PUT /api/automations/:id", "DELETE /api/automations/:id",
                "POST /api/automations/:id/enable", "POST /api/automations/:id/run", "GET /api/automations/:id/runs",
                "POST /api/automations/:id/cancel"},
               "Automations");
}

}  // namespace rez::automations_routes

REZ_QUERY_RECORD(rez::automations_routes::AutomationsQuery);

namespace rez::json_error {

api::Refusal automations_response(std::uint16_t status, std::string code, std::string message) {
  return api::error_with(status, std::move(message), json::Value(json::Object{{"code", std::move(code)}}));
}

api::Refusal automations_response_text(std::uint16_t status, std::string_view code, std::string_view message) {
  return automations_response(status, std::string(code), std::string(message));
}

}  // namespace rez::json_error
