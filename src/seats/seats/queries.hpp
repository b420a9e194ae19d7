#pragma once
// The query record of GET /api/projects/:id/prompts, the older prompt view
// of the questions to the person: `open`, a strict boolean, true keeping
// only the open prompts.
#include <optional>

#include "base/json/record_fwd.hpp"

namespace rez::seats {

struct PromptsQuery {
  std::optional<bool> open;
  static constexpr bool kQuery = true;
  static const json::Record<PromptsQuery>& json_record();
};

}  // namespace rez::seats
