#pragma once
// The preview routes of a project: GET and POST /api/projects/:id/preview
// (its state; a start), POST /api/projects/:id/preview/stop, and the app
// folder's GET and POST /api/projects/:id/appdir.
namespace rez::api {
class Routes;
}

namespace rez::previews {

void router(api::Routes& routes);

}  // namespace rez::previews
