#pragma once
// GET /api/projects/:id/tasks/:tid/review-pack.
namespace rez::api {
class Routes;
}

namespace rez::review_pack {

void router(api::Routes& routes);

}  // namespace rez::review_pack
