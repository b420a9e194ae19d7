#include "local/health_board/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::health_board {

const json::Record<ServicesHealthQuery>& ServicesHealthQuery::json_record() {
  static const auto r = json::record<ServicesHealthQuery>("ServicesHealthQuery",
                                                          json::field("project", &ServicesHealthQuery::project),
                                                          json::field("fresh", &ServicesHealthQuery::fresh));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<ServicesHealthQuery>("GET", "/api/health/services");
  routes.later("GET", "/api/health/services", "File-system API and file search");
}

}  // namespace rez::health_board

REZ_QUERY_RECORD(rez::health_board::ServicesHealthQuery);
