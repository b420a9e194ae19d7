/*
 * Mints and revokes the grants that stage seats work under. A grant is found again by a name
 * derived from its seat's name, so revoking a loop's grants means rebuilding the seat names from
 * its key, stages and rounds.
 */
#include "orchestration/task_loop/stage_grants.hpp"

#include "governance/agent_grants/store.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "store/digest/digest.hpp"

namespace rez::task_loop {

std::string grant_name(std::string_view seat) { return "aur-" + store::digest::sha256_hex(seat).substr(0, 8); }

Result<StageGrant> mint_stage_grant(std::string_view project, const Loop& loop, std::string_view seat,
                                    std::string_view role, bool plan_only) {
  StageGrant out;
  if (loop.origin) {
    out.under_grant = true;
    if (plan_only) return out;
    std::string_view id = *loop.origin;
    // The prefix is optional here: "automation:42" and "42" both leave 42, and the origin field
    // below carries the prefix exactly once.
    if (id.starts_with("automation:")) id.remove_prefix(11);
    const std::string name = grant_name(seat);
    // This must come before the mint: the lookup is by name, and the new grant has the same name.
    revoke_seat_grant(name);
    json::Object extra;
    extra.push_back("origin", "automation:" + std::string(id));
    auto minted = agent_grants::mint(name, stage_toolsets(role), {std::string(project)},
                                     agent_grants::seat_grant_ttl_secs(), standing_order::default_order(),
                                     std::move(extra));
    if (!minted) return std::unexpected(minted.error());
    out.token = std::move(minted->token);
    out.grant_id = minted->grant.id;
    return out;
  }
  if (loop.grant) {
    out.under_grant = true;
    if (!plan_only) out.token = *loop.grant;
  }
  return out;
}

void revoke_seat_grant(std::string_view name) {
  if (auto g = agent_grants::find_live_grant(name)) (void)agent_grants::revoke(g->id);
}

void revoke_stage_grants(const Loop& loop) {
  // The fingerprint stands in while the loop has no task. Round 1 is skipped below, so a loop at
  // round 2 tries 0, 2 and 3 for each stage.
  const std::string key = !loop.task_id.empty() ? loop.task_id : loop.finding ? loop.finding->fingerprint : std::string();
  // A stage's seat is named by its round from the second on.
  for (const auto& run : loop.stages)
    for (std::size_t round = 0; round <= static_cast<std::size_t>(loop.round) + 1; ++round)
      if (round != 1) revoke_seat_grant(grant_name(seat_agent_name(key, run.id, round)));
}

}  // namespace rez::task_loop
