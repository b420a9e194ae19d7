#include "planning/charter/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/charter/charter.hpp"

namespace rez::charter {

namespace {

// The project is there (its path value resolved) before any store work.
http::Response charter_route(api::Context& cx, const api::Project& p) {
  auto composed = load(cx.state().root, p.id);
  if (!composed) return api::error_response(api::store_error_response(std::move(composed.error())));
  return http::Response::json_text(200, json::to_json(*composed));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/projects/:id/charter", &charter_route); }

}  // namespace rez::charter
