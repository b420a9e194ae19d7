#pragma once
// The query record of GET /api/projects/:id/health, the repository health
// readings the route keeps for a while: `refresh` "1", "yes" or "true" (exactly)
// runs the probes again; any other value, and none, answers the kept ones.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::project {

struct ProjectHealthQuery {
  std::optional<std::string> refresh;
  static constexpr bool kQuery = true;
  static const json::Record<ProjectHealthQuery>& json_record();
};

}  // namespace rez::project
