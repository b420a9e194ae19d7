#pragma once
// The health module's routes.
namespace rez::api {
class Routes;
}

namespace rez::health {

// GET /api/health.
void router(api::Routes& routes);

}  // namespace rez::health
