#pragma once
// The house-style guide's route: POST /api/projects/:id/guide rebuilds a
// project's guide from its branding.
namespace rez::api {
class Routes;
}

namespace rez::brand_guide {

void router(api::Routes& routes);

}  // namespace rez::brand_guide
