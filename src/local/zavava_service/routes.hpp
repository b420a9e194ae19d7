#pragma once
// The graph daemon's two control routes: GET /api/zavava/service (its
// status record) and POST /api/zavava/service/:action (one of the five
// actions; a stop holds "zavava" so the keep-up leaves it down).
namespace rez::api {
class Routes;
}

namespace rez::zavava_service {
void router(api::Routes& routes);
}  // namespace rez::zavava_service
