/*
 * Declares the route registration; the forward declaration avoids including an API header.
 */
#pragma once
// POST /api/orch-pick.
namespace rez::api {
class Routes;
}

namespace rez::plan_pick {
void router(api::Routes& routes);
}
