#include "control/legacy_tidy/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/legacy_tidy/legacy_tidy.hpp"
#include "control/routes/names.hpp"

namespace rez::legacy_tidy {

namespace {

http::Response removed_route(api::Context& cx) {
  return http::Response::json_text(410, json::to_json(removed(cx.request().path)));
}

}  // namespace

void router(api::Routes& routes) {
  // The paths written out, as the route table spells them.
  static_assert(rez::routes::kRetiredTerminal == "termdock");
  routes.any("/api/termdock", &removed_route, api::Runs::WhereRead);
  routes.any("/api/termdock/*rest", &removed_route, api::Runs::WhereRead);
  routes.later({"GET /api/legacy/termdock", "POST /api/legacy/termdock/tidy"}, "Canvas scenes and mockups");
}

}  // namespace rez::legacy_tidy
