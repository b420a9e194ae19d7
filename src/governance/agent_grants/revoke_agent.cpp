/*
 * Walks the full grant list and revokes the agent's matches by id.
 */
#include "governance/agent_grants/revoke_agent.hpp"

#include "governance/agent_grants/store.hpp"
#include "base/clock/clock.hpp"

namespace rez::agent_grants {

Status revoke_for_agent(std::string_view agent) {
  const std::int64_t now = clock::now_unix_secs();
  // Starts as success, and so stays when no grant matches.
  Status first;
  for (const auto& g : list_all())
    if (g.agent == agent && live_at(g, now))
      if (auto done = revoke(g.id); !done && first) first = done;
  return first;
}

}  // namespace rez::agent_grants
