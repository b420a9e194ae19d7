#pragma once
// The memory engine's routes under /api/dodezidov and their master-switch
// layer.
namespace rez::api {
class Routes;
}

namespace rez::dodezidov {
void router(api::Routes& routes);
}  // namespace rez::dodezidov
