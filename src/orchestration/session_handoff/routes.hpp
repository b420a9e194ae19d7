#pragma once
// The hand-off routes: the settings (GET/PUT /api/ai/handoff) and the
// live hand-offs of seats and sessions.
namespace rez::api {
class Routes;
}

namespace rez::session_handoff {
void router(api::Routes& routes);
}
