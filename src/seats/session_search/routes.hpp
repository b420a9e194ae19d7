/*
 * Declares the route registration, with `Routes` only forward-declared to keep includes few.
 */
#pragma once
// GET /api/agent-sessions/search.
namespace rez::api {
class Routes;
}

namespace rez::session_search {
void router(api::Routes& routes);
}
