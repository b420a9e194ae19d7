#pragma once
// The window's registration routes, /api/desktop.
namespace rez::api {
class Routes;
}

namespace rez::daemon {

void router(api::Routes& routes);

}  // namespace rez::daemon
