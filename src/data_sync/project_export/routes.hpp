#pragma once
// GET /api/projects/:id/export and POST /api/import: a project as one JSON
// bundle and back under a new id.
namespace rez::api {
class Routes;
}

namespace rez::project_export {

void router(api::Routes& routes);

}  // namespace rez::project_export
