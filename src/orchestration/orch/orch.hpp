#pragma once
// What the local orchestration executor works out for one seat: how its
// request for parallel agents is honoured, the model of its tier, and the activity of a running
// node from its seat's state and its session's hook record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "ai/tiers/tiers.hpp"
#include "terminals/agent_state/agent_state.hpp"

namespace rez::orch {

inline constexpr std::uint8_t kSingle = 0, kTeam = 1, kWorkflow = 2;

struct ParallelRequest {
  std::optional<std::string> model;
  std::optional<std::uint32_t> team_size;
  std::optional<std::string> kind;   // "team", "workflow", else single
  std::optional<std::string> speed;  // "fast"
  std::uint32_t parallelism = 0;
  bool quality = false;  // the orchestration's budget mode is quality
};

struct SeatParallelism {
  std::optional<std::string> model;
  std::optional<std::string> warning;
  std::uint32_t team_mode = 0;
  std::uint32_t team_size = 0;
  std::uint32_t cap = 1;  // 1 to 5
  bool quality = false;
  bool fast = false;
  std::uint8_t kind = kSingle;
};

// "workflow" 2, "team" 1, anything else 0 (trimmed).
std::uint8_t parse_parallel_kind(const std::optional<std::string>& kind);
// A team or workflow only with speed fast or a quality budget; otherwise
// the seat runs alone with the warning.
SeatParallelism seat_parallelism(const ParallelRequest& r);
// The model a seat of `tier` runs, in the program's own id form
// (models::family_of); none when the table has no such tier (names compare
// exactly).
std::optional<std::string> tier_model(const tiers::TierTable& table, std::string_view tier);

// The session's latest hook record as the activity reads it.
struct HookRecord {
  std::int64_t stamp = 0;
  std::vector<std::int64_t> event_stamps;
  std::uint32_t flags = 0;  // the two lowest bits clear: idle
};

struct NodeActivity {
  std::uint8_t code = 0;  // 0 unknown, 1 idle or done, 2 working, 3 blocked
  std::uint64_t last_activity = 0;
  bool idle = false;
};
NodeActivity node_activity(agent_state::SeatState state, const std::optional<HookRecord>& hook, bool busy);

}  // namespace rez::orch
