/*
 * Works out how one seat runs and what a running node is doing, as plain functions without shared
 * state. A request for parallel agents is read by parse_parallel_kind and then granted or reduced
 * to a single seat by seat_parallelism.
 */
#include "orchestration/orch/orch.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::orch {

std::uint8_t parse_parallel_kind(const std::optional<std::string>& kind) {
  if (!kind) return kSingle;
  const std::string_view k = text::trim(*kind);
  if (k == "workflow") return kWorkflow;
  if (k == "team") return kTeam;
  return kSingle;
}

SeatParallelism seat_parallelism(const ParallelRequest& r) {
  SeatParallelism out;
  out.model = r.model;
  const std::uint8_t asked = parse_parallel_kind(r.kind);
  out.fast = r.speed && text::trim(*r.speed) == "fast";
  out.quality = r.quality;
  // Brought into 1 to 5: 0 gives 1 and 9 gives 5.
  out.cap = std::min<std::uint32_t>(r.parallelism == 0 ? 1 : r.parallelism, 5);
  if (asked == kSingle) return out;
  if (out.fast || out.quality) {
    out.kind = asked;
    if (asked == kTeam) {
      out.team_mode = 1;
      std::uint32_t size = r.team_size.value_or(3);
      if (size == 0) size = 1;
      // The team never exceeds the cap: the default of 3 with parallelism 2 gives 2.
      out.team_size = std::min(size, out.cap);
    }
    return out;
  }
  // kind is still single here, so only the warning tells that more was asked for.
  out.warning = std::string("parallelism ") + (asked == kTeam ? "team" : "workflow") +
                " is not allowed in an economy orchestration without speed: fast; the seat runs alone";
  return out;
}

NodeActivity node_activity(agent_state::SeatState state, const std::optional<HookRecord>& hook, bool busy) {
  using S = agent_state::SeatState;
  NodeActivity a;
  if (busy) {
    a.code = 2;
    a.idle = false;
  } else {
    switch (state) {
      case S::Idle: a.code = 1; break;
      case S::Working: a.code = 2; break;
      case S::Blocked: a.code = 3; break;
      case S::Done: a.code = 1; break;
      case S::Unknown: a.code = 0; break;
    }
    // Without a hook record a node is not called idle; flags 4 is idle, flags 1 is not.
    a.idle = hook && (hook->flags & 0x3u) == 0;
  }
  if (hook) {
    std::int64_t last = hook->stamp;
    for (std::int64_t s : hook->event_stamps) last = std::max(last, s);
    // Stamps of zero or less mean no activity and must not wrap when made unsigned.
    a.last_activity = last > 0 ? static_cast<std::uint64_t>(last) : 0;
  }
  return a;
}

std::optional<std::string> tier_model(const tiers::TierTable& table, std::string_view tier) {
  const auto it = table.find(std::string(tier));
  if (it == table.end()) return std::nullopt;
  return models::family_of(it->second.model);
}

}  // namespace rez::orch
