#pragma once
// The device install routes: POST /api/projects/:id/pipeline/releases/:version/install,
// GET …/pipeline/builds and POST …/pipeline/builds/install.
namespace rez::api {
class Routes;
}

namespace rez::device_installs {

void router(api::Routes& routes);

}  // namespace rez::device_installs
