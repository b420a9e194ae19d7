#include "planning/verify/routes.hpp"

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/verify/verify.hpp"

namespace rez::verify {

namespace {

// The report cannot fail once the project is there.
json::Value verify_route(api::Context& cx, const api::Project& p) { return api::verify_report(cx.state(), p.meta); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/verify", &verify_route);
  routes.later({"POST /api/projects/:id/verify/a11y", "POST /api/projects/:id/verify/perf"},
               "Control-plane router and request gate");
}

}  // namespace rez::verify
