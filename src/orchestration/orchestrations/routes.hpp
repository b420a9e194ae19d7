#pragma once
// The /api/orchestrations routes: each one operation of the agent daemon's
// registry, except the node defaults (answered here) and the answer route
// (the registry, then the answer typed into the worker's seat).
namespace rez::api {
class Routes;
}
namespace rez::orchestrations {
void router(api::Routes& routes);
}
