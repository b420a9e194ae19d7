#pragma once
// The query of the listings by status: a project's interactive cards (GET
// /api/projects/:id/interactive/cards), a project's task loops (GET
// /api/projects/:id/loops) and every project's loops (GET /api/loops).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::interactive_cards {

struct StatusListQuery {
  // The statuses wanted, as one text: for cards open, answered, closed,
  // expired, history, all or a comma-separated list of these; for loops
  // running, stopped, done or open. Each listing reads its own.
  std::optional<std::string> status;
  std::optional<std::uint64_t> limit;  // the most rows wanted
  static constexpr bool kQuery = true;
  static const json::Record<StatusListQuery>& json_record();
};

}  // namespace rez::interactive_cards
