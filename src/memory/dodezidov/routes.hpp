#pragma once
// The memory engine's routes under /api/dodezidov and their master-switch
// layer.
#include "control/router/router.hpp"

namespace rez::api {
class Routes;
}

namespace rez::dodezidov {
void router(api::Routes& routes);
// The master switch: every route but the three that show and steer it
// (status, enabled, resolve-bank) answers 412 while the engine is off.
http::Response require_enabled(router::Call& c, const router::Handler& next);
}  // namespace rez::dodezidov
