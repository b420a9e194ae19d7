/*
 * Returns a default Status at once, whatever agent is named.
 */
#include "agents/agent_tokens/agent_tokens.hpp"

namespace rez::agent_tokens {
Status revoke_for_agent(std::string_view) { return {}; }
}  // namespace rez::agent_tokens
