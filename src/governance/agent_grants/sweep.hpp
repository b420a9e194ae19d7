#pragma once
// The grants of seats that went away: the seat watch compares, every round,
// the live seat grants with what is live now and revokes the grants whose
// seat (or pane) has vanished. A seat seen live must be missed in two rounds
// in a row; a grant never seen live is given a grace from its creation; a
// grant is kept while a grant made from it, at any depth, still has a live
// seat.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "governance/agent_grants/grant.hpp"
#include "base/result/result.hpp"

namespace rez::agent_grants {

// What is live now: the names of live seats, the ids of live panes, and the
// names the seat supervisor holds.
struct SeatSnapshot {
  std::set<std::string> seats;
  std::set<std::string> panes;
  std::set<std::string> supervised;
};

// Kept by the seat watch between rounds.
struct VanishedSeatState {
  std::set<std::string> seen_live;    // grant ids seen live in an earlier round
  std::set<std::string> missed_once;  // of those, missed in the last round
};

// A seat grant whose pane is live (a pane seat's), else whose seat is a live
// seat or one the supervisor holds. Revocation and expiry are not looked at.
bool grant_is_live(const SeatSnapshot& snapshot, const AgentGrant& g);

// The ids reached by walking parent links up from every grant that is live
// by the snapshot (at most 32 steps from each).
std::set<std::string> ancestors_of_live_grants(const std::vector<AgentGrant>& grants, const SeatSnapshot& snapshot,
                                               std::int64_t now);

// The grant an earlier incarnation of `seat` held, revoked (with what was
// made from it) unless something alive still uses it: it, or a grant made
// from it at any depth, belongs to a live seat or pane of the snapshot. The
// seat's own name does not count as live: its new incarnation holds a grant
// of its own. Whether it was revoked now; an unknown or already revoked
// grant is nothing to do.
Result<bool> revoke_earlier_grant(std::string_view id, std::string_view seat, SeatSnapshot snapshot,
                                  std::int64_t now);

// A live grant of the stopped seat that a live seat or pane was made from
// (the seat's own name counts as gone): the grant must stay for them.
bool seat_grant_in_use(std::string_view seat, const SeatSnapshot& snapshot, std::int64_t now);

// One round: revokes the grants of vanished seats (with what was made from
// them) and gives the seat names whose grants it revoked. Nothing without a
// snapshot.
std::vector<std::string> revoke_vanished_seat_grants(VanishedSeatState& state,
                                                     const std::optional<SeatSnapshot>& snapshot, std::int64_t now,
                                                     std::int64_t grace_secs);

}  // namespace rez::agent_grants
