#pragma once
// The agent-session routes this tree serves so far: a sub-agent's card.
namespace rez::api {
class Routes;
}

namespace rez::subagent_card {
// Bound as the "claude_sessions" module's router.
void router(api::Routes& routes);
}
