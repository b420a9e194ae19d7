#pragma once
// The query of GET /api/projects/:id/plan/doc: the linked copy (a path under
// plan/ in the project) to compare with the plan it was copied from.
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::plan_convert {

struct PlanDocQuery {
  std::string path;
  static constexpr bool kQuery = true;
  static const json::Record<PlanDocQuery>& json_record();
};

}  // namespace rez::plan_convert
