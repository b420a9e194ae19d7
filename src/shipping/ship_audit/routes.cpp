#include "shipping/ship_audit/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::ship_audit {

const json::Record<ProdAuditQuery>& ProdAuditQuery::json_record() {
  static const auto r = json::record<ProdAuditQuery>("ProdAuditQuery", json::field("base", &ProdAuditQuery::base));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<ProdAuditQuery>("GET", "/api/projects/:id/prod-audit");
  routes.later({"GET /api/projects/:id/prod-audit", "GET /api/projects/:id/canary", "POST /api/projects/:id/canary"},
               "Shipping and quality");
}

}  // namespace rez::ship_audit

REZ_QUERY_RECORD(rez::ship_audit::ProdAuditQuery);
