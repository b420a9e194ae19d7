#include "memory/dodezidov_hooks/routes.hpp"

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "memory/dodezidov_hooks/dodezidov_hooks.hpp"

namespace rez::dodezidov_hooks {

namespace {

http::Response auto_status_route(api::Context& cx) {
  auto id = http::query_value(cx.request().query, "projectId");
  return http::Response::json_text(200, json::write(auto_status(cx.state().root, id)));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/dodezidov/auto/status", &auto_status_route); }

}  // namespace rez::dodezidov_hooks
