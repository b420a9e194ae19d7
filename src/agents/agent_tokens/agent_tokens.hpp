#pragma once
// The vault tokens issued per agent. No vault back end issues them here yet,
// so there is never one to revoke.
#include <string_view>

#include "base/result/result.hpp"

namespace rez::agent_tokens {
// Revokes the vault token recorded for the agent.
Status revoke_for_agent(std::string_view agent);
}  // namespace rez::agent_tokens
