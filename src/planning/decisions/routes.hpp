#pragma once
// GET and POST /api/projects/:id/decisions: the decision log searched and
// written.
namespace rez::api {
class Routes;
}

namespace rez::decisions {

void router(api::Routes& routes);

}  // namespace rez::decisions
