#pragma once
// The grant a fresh seat of a hand-off narrows from, so that the work
// handed on never gains more than it had: the asking agent's grant when an
// agent under a grant asked, else the grant the old seat's own grant was
// narrowed from; its tool sets kept to the old seat's.
#include <optional>
#include <string>
#include <vector>

namespace rez::session_handoff_fresh {

struct FreshGrant {
  std::optional<std::string> narrow_from;  // none: the old seat had no grant and no agent asked
  std::optional<std::vector<std::string>> toolsets;
};

// `own` is the id of the grant the old seat ran under (its entry keeps it).
// Blocking: reads the grants file.
FreshGrant fresh_seat_grant(const std::optional<std::string>& own, const std::optional<std::string>& caller_grant);

}  // namespace rez::session_handoff_fresh
