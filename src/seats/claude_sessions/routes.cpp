#include "seats/claude_sessions/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::claude_sessions {

void router(api::Routes& routes) {
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/agent-sessions", "GET /api/agent-sessions/:id", "POST /api/agent-sessions/rescan",
                "POST /api/agent-sessions/:id/resume"},
               "Terminal control and CLI session history");
}

}  // namespace rez::claude_sessions
