#pragma once
// The provider registry's routes: GET /api/providers, GET and PUT
// /api/providers/:kind.
namespace rez::api {
class Routes;
}

namespace rez::providers_routes {

void router(api::Routes& routes);

}  // namespace rez::providers_routes
