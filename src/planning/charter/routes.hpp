#pragma once
// GET /api/projects/:id/charter: the project's charter as composed.
namespace rez::api {
class Routes;
}

namespace rez::charter {

void router(api::Routes& routes);

}  // namespace rez::charter
