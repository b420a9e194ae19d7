#pragma once
// GET /api/dodezidov/auto/status.
namespace rez::api {
class Routes;
}

namespace rez::dodezidov_hooks {
void router(api::Routes& routes);
}  // namespace rez::dodezidov_hooks
