#pragma once
// GET/POST /api/projects/:id/checkpoints, GET …/checkpoints/compare and GET
// …/loop-status.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::run_checkpoints {

// GET /api/projects/:id/checkpoints/compare: what moved between two
// checkpoints; `from` is required.
struct CompareQuery {
  std::string from;               // the earlier checkpoint's name
  std::optional<std::string> to;  // the later one's name, or "now" for a fresh reading
  static constexpr bool kQuery = true;
  static const json::Record<CompareQuery>& json_record();
};

// GET /api/projects/:id/loop-status: the project's live seats, the stuck
// first.
struct LoopStatusQuery {
  std::optional<std::int64_t> stale_min;  // the staleness threshold, in minutes
  static constexpr bool kQuery = true;
  static const json::Record<LoopStatusQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::run_checkpoints
