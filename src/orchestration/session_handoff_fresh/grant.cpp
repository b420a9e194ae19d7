#include "orchestration/session_handoff_fresh/grant.hpp"

#include "governance/agent_grants/grant.hpp"
#include "governance/agent_grants/store.hpp"

namespace rez::session_handoff_fresh {

FreshGrant fresh_seat_grant(const std::optional<std::string>& own_id, const std::optional<std::string>& caller_grant) {
  FreshGrant out;
  out.narrow_from = caller_grant;
  if (!own_id || own_id->empty()) return out;
  auto own = agent_grants::find_grant(*own_id);
  if (!own) {
    // A grant that is gone leaves nothing to narrow from: the start then
    // refuses rather than start the seat with the owner's access.
    if (!out.narrow_from) out.narrow_from = *own_id;
    return out;
  }
  out.toolsets = own->toolsets;
  if (!out.narrow_from) out.narrow_from = grant_meta::parent(*own).value_or(own->id);
  return out;
}

}  // namespace rez::session_handoff_fresh
