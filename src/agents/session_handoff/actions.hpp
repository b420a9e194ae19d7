#pragma once
// POST /api/session-actions/:action: what a person or an agent does with an
// agent session of one of the system's terminals. `fork-summary` starts a
// fresh seat of the session's profile from a hand-off document (the
// agent's, or the system's when it is busy or asked for a mechanical one)
// and the session's first request, while the session keeps running.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::session_actions {

struct DoBody {
  std::string target;
  std::optional<std::string> project, worktree, profile, label;
  bool mechanical = false;
  std::optional<std::uint64_t> wait_secs;
  static const json::Record<DoBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::session_actions
