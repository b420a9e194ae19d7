#pragma once
// The seat routes: /api/agents (the roster and the start), the pane list,
// and one seat's status and end.
namespace rez::api {
class Routes;
}

namespace rez::seats {

void router(api::Routes& routes);

}  // namespace rez::seats
