#pragma once
// GET /api/projects/:id/overview.
namespace rez::api {
class Routes;
}

namespace rez::overview {

void router(api::Routes& routes);

}  // namespace rez::overview
