/*
 * Lowers a requested terminal variant to the permission level set for its agent, relying on
 * agent_cli for the lookup and the clamping.
 */
#include "terminals/agent_launch/agent_launch.hpp"

#include "terminals/agent_cli/agent_cli.hpp"

namespace rez::agent_launch {

std::string allowed_variant(std::string_view variant, std::string_view permission,
                            const std::map<std::string, std::string>& per_agent) {
  auto found = agent_cli::find_profile(variant);
  if (!found) return std::string(variant);
  std::string_view word = permission;
  // The agent's own entry replaces the general word even when it allows more.
  if (auto it = per_agent.find(std::string(found->agent->id)); it != per_agent.end()) word = it->second;
  const agent_cli::Permission allowed = agent_cli::permission_of(word).value_or(agent_cli::Permission::Ask);
  return std::string(agent_cli::clamp_profile(variant, allowed));
}

}  // namespace rez::agent_launch
