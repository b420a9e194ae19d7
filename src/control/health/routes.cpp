#include "control/health/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/health/health.hpp"

namespace rez::api {

// GET /api/health: public, polled during start-up and attach. The answer is
// small, mostly cached text, so it is answered where the request was read.
http::Response health(Context& cx) { return http::Response::json_text(200, health::health_text(cx.state())); }

}  // namespace rez::api

namespace rez::health {

void router(api::Routes& routes) { routes.get("/api/health", &api::health, api::Runs::WhereRead); }

}  // namespace rez::health
