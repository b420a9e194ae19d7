#pragma once
// The query record of GET /api/projects/:id/features/:fid/pack: `diffs`, a
// strict boolean; none when absent, which the pack tells apart from an
// explicit false.
#include <optional>

#include "base/json/record_fwd.hpp"

namespace rez::feature_routes {

struct PackQuery {
  std::optional<bool> diffs;
  static constexpr bool kQuery = true;
  static const json::Record<PackQuery>& json_record();
};

}  // namespace rez::feature_routes
