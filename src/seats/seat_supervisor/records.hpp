#pragma once
// The seat supervisor's records: one watched seat, its deaths, and the
// file `seat-supervisor.json` that holds them all by name.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::seat_supervisor {

// The task or plan item a seat works on.
struct SeatTask {
  std::string id;
  std::string project;
  static const json::Record<SeatTask>& json_record();
};

// One ending of a seat's terminal.
struct Death {
  std::string at;
  std::string cause;
  std::string reason;
  std::int32_t code = 0;
  std::optional<std::string> signal;
  std::optional<std::string> unit;
  std::string action;
  static const json::Record<Death>& json_record();
};

// One watched seat.
struct Watched {
  std::string name, project, profile;
  std::optional<std::string> role;
  std::string kind;
  std::optional<std::string> coordinator, worktree, loadout, tier, session_id, task;
  std::optional<SeatTask> task_ref;
  std::optional<std::string> grant_parent;
  std::vector<std::string> grant_toolsets;
  std::optional<std::string> grant_id, unit;
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;
  std::string state;
  std::uint32_t resumes = 0;
  std::vector<Death> deaths;
  static const json::Record<Watched>& json_record();
};

// The whole file.
struct Doc {
  std::map<std::string, Watched> seats;
  static const json::Record<Doc>& json_record();
};

}  // namespace rez::seat_supervisor
