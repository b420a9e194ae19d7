#include "local/system_check_api/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::system_check_api {

const json::Record<SystemCheckQuery>& SystemCheckQuery::json_record() {
  static const auto r =
      json::record<SystemCheckQuery>("SystemCheckQuery", json::field("refresh", &SystemCheckQuery::refresh));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<SystemCheckQuery>("GET", "/api/system/check");
  routes.later({"GET /api/system/check", "POST /api/system/check/fix"}, "Run scripts and system checks");
}

}  // namespace rez::system_check_api

REZ_QUERY_RECORD(rez::system_check_api::SystemCheckQuery);
