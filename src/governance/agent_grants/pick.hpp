#pragma once
// Passes over a list of agent grants: the narrowest live grant of an agent
// for a project, and the number of live seat grants.
#include <cstdint>
#include <string_view>
#include <vector>

#include "governance/agent_grants/grant.hpp"

namespace rez::agent_grants {

// The narrowest grant so far with its ranking numbers: the number of its
// tool sets, then the number of its projects (the largest number when one
// of them is "*").
struct RankedGrant {
  AgentGrant grant;
  std::uint64_t toolsets = 0;
  std::uint64_t projects = 0;
};

RankedGrant rank(AgentGrant g);

// Goes on from best through the remaining grants in order; a grant of the
// agent that is live at now and covers the project takes the place of the
// best one when it is strictly narrower (fewer tool sets, or as many and
// fewer projects), so among equals the earlier one stays.
RankedGrant narrowest_of(std::vector<AgentGrant> rest, RankedGrant best, std::string_view agent,
                         std::string_view project_id, std::int64_t now_secs);

// count plus the number of live grants that carry a seat.
std::uint64_t count_live_seat_grants(std::vector<AgentGrant> grants, std::uint64_t count, std::int64_t now_secs);

}  // namespace rez::agent_grants
