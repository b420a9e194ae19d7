#pragma once
// GET /api/projects/:id/components, POST …/components/add and POST
// …/components/save-to-library.
namespace rez::api {
class Routes;
}

namespace rez::project_components {

void router(api::Routes& routes);

}  // namespace rez::project_components
