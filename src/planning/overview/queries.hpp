#pragma once
// The query record of GET /api/projects/:id/overview: how far the roll-up
// reaches ("self", "tree" or "all"); none is "tree".
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::overview {

struct OverviewQuery {
  std::optional<std::string> scope;
  static constexpr bool kQuery = true;
  static const json::Record<OverviewQuery>& json_record();
};

}  // namespace rez::overview
