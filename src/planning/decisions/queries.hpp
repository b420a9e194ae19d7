#pragma once
// The query record of GET /api/projects/:id/decisions, the decision log:
// which projects to search ("self", "tree" or "all"; the route takes
// "tree"), words to rank by, a status, one decision's id and the page size.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::decisions {

struct DecisionsQuery {
  std::optional<std::string> scope;
  std::optional<std::string> q;
  std::optional<std::string> status;
  std::optional<std::string> id;
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<DecisionsQuery>& json_record();
};

}  // namespace rez::decisions
