#pragma once
// The release routes: POST /api/projects/:id/releases/cut.
namespace rez::api {
class Routes;
}

namespace rez::releases {

void router(api::Routes& routes);

}  // namespace rez::releases
