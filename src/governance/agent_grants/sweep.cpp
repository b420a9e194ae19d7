/*
 * Tells which seat grants are still in use and revokes those that are not. A grant counts by its
 * own seat or pane, and the parent links walked up from live grants protect the ones they were
 * made from. The entry points that read the store call list_all once and keep pointers into that
 * vector, so it must not change while they run. The periodic round also depends on the caller
 * handing it the same VanishedSeatState each time.
 */
#include "governance/agent_grants/sweep.hpp"

#include <unordered_map>

#include "governance/agent_grants/store.hpp"
#include "service/logs/logs.hpp"

namespace rez::agent_grants {

bool grant_is_live(const SeatSnapshot& snapshot, const AgentGrant& g) {
  // A grant with no seat is not live, and neither is a pane seat with no pane id. For a pane seat
  // the seat name is ignored, even when the snapshot lists it.
  const auto seat = grant_meta::seat(g);
  if (!seat) return false;
  if (grant_meta::pane_seat(g)) {
    const auto pane = grant_meta::pane(g);
    return pane && snapshot.panes.contains(*pane);
  }
  return snapshot.seats.contains(*seat) || snapshot.supervised.contains(*seat);
}

std::set<std::string> ancestors_of_live_grants(const std::vector<AgentGrant>& grants, const SeatSnapshot& snapshot,
                                               std::int64_t) {
  std::unordered_map<std::string_view, const AgentGrant*> by_id;
  for (const auto& g : grants) by_id.emplace(g.id, &g);
  std::set<std::string> out;
  for (const auto& g : grants) {
    if (!grant_is_live(snapshot, g)) continue;
    const AgentGrant* at = &g;
    for (int step = 0; step < 32; ++step) {
      const auto parent = grant_meta::parent(*at);
      if (!parent) break;
      const auto it = by_id.find(*parent);
      // An unknown parent ends the walk without being added. So does one already in out: the walk
      // that put it there went on from it, and a loop of parent links stops here too.
      if (it == by_id.end() || !out.insert(*parent).second) break;
      at = it->second;
    }
  }
  return out;
}

namespace {

// It, or a grant made from it, is live by the snapshot without the seat's
// own name.
bool in_use_without(const std::vector<AgentGrant>& grants, const AgentGrant& g, std::string_view seat,
                    SeatSnapshot snapshot, std::int64_t now) {
  // snapshot is a private copy, so the caller's names stay. The panes are left alone: a pane seat
  // still counts while its pane lives.
  snapshot.seats.erase(std::string(seat));
  snapshot.supervised.erase(std::string(seat));
  return grant_is_live(snapshot, g) || ancestors_of_live_grants(grants, snapshot, now).contains(g.id);
}

}  // namespace

Result<bool> revoke_earlier_grant(std::string_view id, std::string_view seat, SeatSnapshot snapshot,
                                  std::int64_t now) {
  const std::vector<AgentGrant> grants = list_all();
  const AgentGrant* earlier = nullptr;
  for (const auto& g : grants)
    if (g.id == id) earlier = &g;
  if (!earlier || earlier->revoked_at) return false;
  if (in_use_without(grants, *earlier, seat, std::move(snapshot), now)) return false;
  if (auto done = revoke(id); !done) return std::unexpected(done.error());
  return true;
}

bool seat_grant_in_use(std::string_view seat, const SeatSnapshot& snapshot, std::int64_t now) {
  const std::vector<AgentGrant> grants = list_all();
  for (const auto& g : grants)
    if (live_at(g, now) && grant_meta::seat(g) == seat && in_use_without(grants, g, seat, snapshot, now)) return true;
  return false;
}

std::vector<std::string> revoke_vanished_seat_grants(VanishedSeatState& state,
                                                     const std::optional<SeatSnapshot>& snapshot, std::int64_t now,
                                                     std::int64_t grace_secs) {
  // Without a snapshot nothing is known to be gone, so state is left untouched and no miss is
  // counted.
  if (!snapshot) return {};
  const std::vector<AgentGrant> grants = list_all();
  const std::set<std::string> ancestors = ancestors_of_live_grants(grants, *snapshot, now);
  std::vector<const AgentGrant*> marked;
  for (const auto& g : grants) {
    if (!is_live(g, now) || !grant_meta::seat(g)) continue;
    const bool live = grant_meta::pane_seat(g) ? grant_is_live(*snapshot, g)
                                               : grant_is_live(*snapshot, g) || ancestors.contains(g.id);
    if (live) {
      state.seen_live.insert(g.id);
      state.missed_once.erase(g.id);
      continue;
    }
    if (state.seen_live.contains(g.id)) {
      if (state.missed_once.insert(g.id).second) continue;  // the first miss
      // Both marks go before the revoke is tried. If it fails, the grant is treated next round as
      // never seen live and is marked again once its age reaches the grace.
      state.seen_live.erase(g.id);
      state.missed_once.erase(g.id);
      marked.push_back(&g);
      continue;
    }
    // With a grace of 120, a grant aged 119 waits and one aged 120 is marked.
    if (now - g.created_at >= grace_secs) marked.push_back(&g);
  }
  // Only live grants are remembered.
  std::set<std::string> live_ids;
  for (const auto& g : grants)
    if (is_live(g, now)) live_ids.insert(g.id);
  std::erase_if(state.seen_live, [&](const std::string& id) { return !live_ids.contains(id); });
  std::erase_if(state.missed_once, [&](const std::string& id) { return !live_ids.contains(id); });
  std::vector<std::string> revoked;
  for (const AgentGrant* g : marked) {
    const std::string seat = grant_meta::seat(*g).value_or("");
    if (auto done = revoke(g->id); done) {
      logs::write_entry(logs::Level::Info, logs::kServiceSource, "agent-grants",
                        "seat '" + seat + "' is gone: grant " + g->id + " revoked");
      revoked.push_back(seat);
    } else {
      logs::warn("agent-grants",
                 "could not revoke grant " + g->id + " of the vanished seat '" + seat + "': " + done.error().message);
    }
  }
  return revoked;
}

}  // namespace rez::agent_grants
