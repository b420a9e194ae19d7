// The overview route: the scope from the query, the roll-up on the
// blocking pool, an error text answered 404 when something is not there.
#include "planning/overview/routes.hpp"

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/overview/overview.hpp"
#include "control/errors/errors.hpp"
#include "planning/overview/queries.hpp"

namespace rez::overview {

namespace {

http::Response error_routes_overview(std::uint16_t status, std::string text) {
  return api::error_reply(status, std::move(text));
}

http::Response get_overview(api::Context& cx, const OverviewQuery& q, const api::Param<"id">& id) {
  auto scope = parse_scope(q.scope ? std::optional<std::string_view>(*q.scope) : std::nullopt);
  if (!scope) return error_routes_overview(400, std::move(scope.error().message));
  auto built = build(cx.state().root, id.value, *scope);
  if (!built) {
    const api::ApiError e = api::from_text(std::move(built.error().message));
    return error_routes_overview(e.status, e.message);
  }
  return http::Response::json_text(200, json::write(*built));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/projects/:id/overview", &get_overview); }

}  // namespace rez::overview
