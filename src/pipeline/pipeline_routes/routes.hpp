#pragma once
// The routes of a project's release pipeline, /api/projects/:id/pipeline….
namespace rez::api {
class Routes;
}

namespace rez::pipeline_routes {

void router(api::Routes& routes);

}  // namespace rez::pipeline_routes
