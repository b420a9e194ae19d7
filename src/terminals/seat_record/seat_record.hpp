#pragma once
// The description of a seat (an agent program the service started in a
// terminal of its own, `seat-<name>`): its name, what it was started with
// and whom it serves. The terminal keeps it as its `seat`, and the session
// journal saves it with the pane, so both speak this one record. It never
// carries a grant's id or token: only what the grant reaches.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::seat_record {

// The task or plan item a seat works on. Further keys are passed over.
struct SeatTask {
  std::string id;
  std::string project;  // for a plan item, the plan's id
  bool operator==(const SeatTask&) const = default;
  static const json::Record<SeatTask>& json_record();
};

// What a seat's agent grant reaches. Strict; both lists always written.
struct GrantScope {
  std::vector<std::string> toolsets, projects;
  std::optional<std::string> agent;
  bool operator==(const GrantScope&) const = default;
  static const json::Record<GrantScope>& json_record();
};

// The seat: strict; in the array form every value after the name may be
// left off; keys without a value are left out when written.
struct SeatMeta {
  std::string name;
  std::optional<std::string> role, view;
  std::optional<GrantScope> grant;
  std::optional<std::string> for_agent, coordinator, worktree_name, loadout, tier;
  std::optional<SeatTask> task;
  bool operator==(const SeatMeta&) const = default;
  static const json::Record<SeatMeta>& json_record();
};

}  // namespace rez::seat_record
