#pragma once
// Revoking what an agent holds by its name.
#include <string_view>

#include "base/result/result.hpp"

namespace rez::agent_grants {

// Every live grant (neither revoked nor ended) of the agent revoked, with
// the grants made from it; the first failure's text after trying them all.
Status revoke_for_agent(std::string_view agent);

}  // namespace rez::agent_grants
