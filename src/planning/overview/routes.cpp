// The overview route: the scope from the query, the roll-up on the
// blocking pool, an error text answered 404 when something is not there.
#include "planning/overview/routes.hpp"

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/overview/overview.hpp"
#include "planning/overview/queries.hpp"

namespace rez::overview {

namespace {

http::Response error_routes_overview(std::uint16_t status, std::string text) {
  return http::Response::json_text(status, json::write(json::Value(json::Object{{"error", std::move(text)}})));
}

http::Response get_overview(api::Context& cx, const OverviewQuery& q, const api::Param<"id">& id) {
  auto scope = parse_scope(q.scope ? std::optional<std::string_view>(*q.scope) : std::nullopt);
  if (!scope) return error_routes_overview(400, std::move(scope.error().message));
  auto built = build(cx.state().root, id.value, *scope);
  if (!built) {
    const std::string& text = built.error().message;
    const bool missing = text.find("no such") != std::string::npos || text.find("No such file") != std::string::npos;
    return error_routes_overview(missing ? 404 : 400, text);
  }
  return http::Response::json_text(200, json::write(*built));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/projects/:id/overview", &get_overview); }

}  // namespace rez::overview
