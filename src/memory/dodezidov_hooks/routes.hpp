#pragma once
// GET /api/dodezidov/auto/status.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::dodezidov_hooks {

// The memory engine's automatic recall and retain status.
struct AutoStatusQuery {
  // One project's status; none: the activity of every project this
  // process has recorded.
  std::optional<std::string> project_id;
  static constexpr bool kQuery = true;
  static const json::Record<AutoStatusQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::dodezidov_hooks
