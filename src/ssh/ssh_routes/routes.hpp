#pragma once
// The routes of the saved SSH connections.
namespace rez::api {
class Routes;
}

namespace rez::ssh_routes {

void router(api::Routes& routes);

}  // namespace rez::ssh_routes
