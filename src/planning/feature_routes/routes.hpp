#pragma once
// The feature-map routes under /api/projects/:id/features.
namespace rez::api {
class Routes;
}

namespace rez::feature_routes {

void router(api::Routes& routes);

}  // namespace rez::feature_routes
