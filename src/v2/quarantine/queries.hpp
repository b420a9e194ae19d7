#pragma once
// The query record of GET /api/projects/:id/quarantine: `validate` "1" or
// "true" (exactly) reads every file of the project first; any other value,
// and none, lists only what is already known.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::quarantine {

struct QuarantineQuery {
  std::optional<std::string> validate;
  static constexpr bool kQuery = true;
  static const json::Record<QuarantineQuery>& json_record();
};

}  // namespace rez::quarantine
