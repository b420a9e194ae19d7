/*
 * Declares the deployment routes, which so far check their query string and then answer 501. Each
 * query type describes its fields once in a json_record, and router ties that record to a method
 * and path. The same routes then appear in the list given to later, together with those that have
 * no query to check.
 */
#include "project/deployments/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::deployments {

// The record is built on the first call and kept for the life of the process, so the returned
// reference stays valid. The other query types below do the same.
const json::Record<TargetLogsQuery>& TargetLogsQuery::json_record() {
  static const auto r = json::record<TargetLogsQuery>("TargetLogsQuery", json::field("source", &TargetLogsQuery::source),
                                                      json::field("lines", &TargetLogsQuery::lines));
  return r;
}

const json::Record<ExposeQuery>& ExposeQuery::json_record() {
  static const auto r = json::record<ExposeQuery>("ExposeQuery", json::field("mode", &ExposeQuery::mode));
  return r;
}

const json::Record<TarvexQuery>& TarvexQuery::json_record() {
  static const auto r = json::record<TarvexQuery>("TarvexQuery", json::field("check", &TarvexQuery::check));
  return r;
}

const json::Record<DeploymentsQuery>& DeploymentsQuery::json_record() {
  static const auto r = json::record<DeploymentsQuery>("DeploymentsQuery", json::field("scope", &DeploymentsQuery::scope),
                                                       json::field("fresh", &DeploymentsQuery::fresh));
  return r;
}

// Two routes share DeploymentsQuery, so a field added to it is accepted by both.
void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<DeploymentsQuery>("GET", "/api/projects/:id/deployments");
  routes.query<DeploymentsQuery>("GET", "/api/projects/:id/github/overview");
  routes.query<TargetLogsQuery>("GET", "/api/projects/:id/deploy/targets/:tid/logs");
  routes.query<ExposeQuery>("DELETE", "/api/projects/:id/deploy/targets/:tid/expose");
  routes.query<TarvexQuery>("GET", "/api/machine/roror");
  // The five routes with a query above are named here again as "METHOD path". A path that changes
  // has to change in both places, or the query check and the 501 answer no longer belong to the
  // same route.
  routes.later({"GET /api/projects/:id/deployments", "GET /api/projects/:id/github/overview",
                "PUT /api/projects/:id/deploy/targets", "GET /api/projects/:id/deploy/targets/suggest",
                "POST /api/projects/:id/deploy/machine", "GET /api/projects/:id/deploy/targets/:tid/deploy",
                "POST /api/projects/:id/deploy/targets/:tid/deploy", "GET /api/projects/:id/deploy/targets/:tid/logs",
                "POST /api/projects/:id/deploy/targets/:tid/control", "POST /api/projects/:id/deploy/targets/:tid/expose",
                "DELETE /api/projects/:id/deploy/targets/:tid/expose", "GET /api/machine/roror",
                "GET /api/machine/roror/update", "POST /api/machine/roror/update"},
               "Deployments");
}

}  // namespace rez::deployments

// Placed outside the namespace, which is why the types are written with their full names.
REZ_QUERY_RECORD(rez::deployments::TargetLogsQuery);
REZ_QUERY_RECORD(rez::deployments::ExposeQuery);
REZ_QUERY_RECORD(rez::deployments::TarvexQuery);
REZ_QUERY_RECORD(rez::deployments::DeploymentsQuery);
