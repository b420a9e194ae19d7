/*
 * Registers the local services' routes and describes the one query record they read. The log route
 * gets its query check first; it is then listed with the others as a route to be served later.
 */
#include "project/services/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::services {

// The record is built on the first call and shared by later ones; a query without "lines" reads as
// 200, the same number as the member's initialiser.
const json::Record<ServiceLogsQuery>& ServiceLogsQuery::json_record() {
  static const auto r = json::record<ServiceLogsQuery>(
      "ServiceLogsQuery", json::field("lines", &ServiceLogsQuery::lines).defaults_to(std::uint64_t{200}));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<ServiceLogsQuery>("GET", "/api/services/:id/logs");
  routes.later({"GET /api/services", "POST /api/services/:id/install", "GET /api/services/:id/logs",
                "POST /api/services/:id/open", "POST /api/services/:id/probe", "POST /api/services/:id/start",
                "GET /api/services/:id/status", "POST /api/services/:id/stop", "GET /api/services/db-studio/details",
                "GET /api/services/dodezidov/details", "GET /api/convex/details", "GET /api/supabase/details"},
               "Managed local services and documents");
}

}  // namespace rez::services

REZ_QUERY_RECORD(rez::services::ServiceLogsQuery);
