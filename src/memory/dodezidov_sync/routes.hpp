#pragma once
// POST /api/dodezidov/sync/:projectId and its status route.
namespace rez::api {
class Routes;
}

namespace rez::dodezidov_sync {
void router(api::Routes& routes);
}  // namespace rez::dodezidov_sync
