#pragma once
// The release routes: POST /api/projects/:id/releases/cut and …/releases/prepare.
namespace rez::api {
class Routes;
}

namespace rez::releases {

void router(api::Routes& routes);

}  // namespace rez::releases
