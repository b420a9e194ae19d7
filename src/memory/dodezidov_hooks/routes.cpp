/*
 * Answers the status request: the query's optional projectId goes, with the state's root folder,
 * to auto_status, and the value it returns is written as JSON with status 200.
 */
#include "memory/dodezidov_hooks/routes.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "memory/dodezidov_hooks/dodezidov_hooks.hpp"

namespace rez::dodezidov_hooks {

const json::Record<AutoStatusQuery>& AutoStatusQuery::json_record() {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  static const auto r =
      json::record<AutoStatusQuery>("AutoStatusQuery", json::field("projectId", &AutoStatusQuery::project_id));
  return r;
}

namespace {

http::Response auto_status_route(api::Context& cx, const AutoStatusQuery& q) {
  return http::Response::json_text(200, json::write(auto_status(cx.state().root, q.project_id)));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/dodezidov/auto/status", &auto_status_route); }

}  // namespace rez::dodezidov_hooks

REZ_QUERY_RECORD(rez::dodezidov_hooks::AutoStatusQuery);
