/*
 * Ranks grants by how much they reach and folds a list into its narrowest usable grant, or into a
 * count of live seats.
 */
#include "governance/agent_grants/pick.hpp"

#include <limits>

namespace rez::agent_grants {

RankedGrant rank(AgentGrant g) {
  RankedGrant r;
  // Both sizes are read before the grant is moved into the result.
  r.toolsets = g.toolsets.size();
  bool every = false;
  for (const auto& p : g.projects) every = every || p == "*";
  r.projects = every ? std::numeric_limits<std::uint64_t>::max() : g.projects.size();
  r.grant = std::move(g);
  return r;
}

RankedGrant narrowest_of(std::vector<AgentGrant> rest, RankedGrant best, std::string_view agent,
                         std::string_view project_id, std::int64_t now_secs) {
  for (auto& g : rest) {
    // The grants in rest are filtered here, but best is taken as given, so the caller must seed it
    // with a fitting grant.
    if (g.agent != agent || !is_live(g, now_secs) || !covers_project(g, project_id)) continue;
    RankedGrant cand = rank(std::move(g));
    bool keep = best.toolsets < cand.toolsets || (best.toolsets == cand.toolsets && best.projects <= cand.projects);
    if (!keep) best = std::move(cand);
  }
  return best;
}

std::uint64_t count_live_seat_grants(std::vector<AgentGrant> grants, std::uint64_t count, std::int64_t now_secs) {
  for (const auto& g : grants)
    if (grant_meta::seat(g) && is_live(g, now_secs)) ++count;
  return count;
}

}  // namespace rez::agent_grants
