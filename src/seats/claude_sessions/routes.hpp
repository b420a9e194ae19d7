#pragma once
// The agent-session routes: the sessions' list, one session, a rescan and a
// resume (the sub-agent card is its own module's).
namespace rez::api {
class Routes;
}

namespace rez::claude_sessions {

void router(api::Routes& routes);

}  // namespace rez::claude_sessions
