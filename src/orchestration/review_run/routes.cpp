/*
 * Binds the query name `wait` to its record and registers the four review-run routes as ones to be
 * served later, with the query of the one-run route declared on its own so that it is still
 * checked.
 */
#include "orchestration/review_run/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::review_run {

const json::Record<ReviewRunQuery>& ReviewRunQuery::json_record() {
  static const auto r = json::record<ReviewRunQuery>("ReviewRunQuery", json::field("wait", &ReviewRunQuery::wait));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<ReviewRunQuery>("GET", "/api/projects/:id/review-runs/:rid");
  routes.later({"GET /api/projects/:id/review-runs", "POST /api/projects/:id/review-runs",
                "GET /api/projects/:id/review-runs/:rid", "POST /api/projects/:id/review-runs/:rid/report"},
               "Review runs and git workflows");
}

}  // namespace rez::review_run

REZ_QUERY_RECORD(rez::review_run::ReviewRunQuery);
