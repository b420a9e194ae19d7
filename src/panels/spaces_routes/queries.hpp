#pragma once
// The query of DELETE /api/spaces/types/:id.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::spaces_routes {

// `force` (text), at most once: on only when it is exactly "1", "true" or
// "yes"; any other value or none leaves it off. Other keys are passed over.
struct TypeDeleteQuery {
  std::optional<std::string> force;
  static constexpr bool kQuery = true;
  static const json::Record<TypeDeleteQuery>& json_record();
  bool forced() const { return force == "1" || force == "true" || force == "yes"; }
};

}  // namespace rez::spaces_routes
