#pragma once
// GET /api/projects/:id/verify: the verification report of a project.
namespace rez::api {
class Routes;
}

namespace rez::verify {

void router(api::Routes& routes);

}  // namespace rez::verify
