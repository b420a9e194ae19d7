#pragma once
// Making a plan and moving its items' dates.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "planning/plans/read.hpp"

namespace rez::plans {

// The workspace knows the project type "plan" of the family "planning"
// (added, with its screen, the first time; nothing is written later).
Status ensure_plan_type(const fs::path& root);

// A plan failure with the status it is answered with.
struct PlanFailure {
  std::uint16_t status = 400;
  std::string message;
};

// POST /api/plans: the body.
struct CreateBody {
  std::string title;
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  static const json::Record<CreateBody>& json_record();
};

// Makes the plan project (all or nothing: a failure after the project was
// made deletes it again); its id.
Result<std::string, PlanFailure> create_plan(const fs::path& root, const CreateBody& body);

// One date move of the schedule.
struct Move {
  std::string id;
  std::string start;
  std::string end;
  std::optional<std::string> base_updated_at;
  static const json::Record<Move>& json_record();
};
struct ScheduleBody {
  std::vector<Move> moves;
  static const json::Record<ScheduleBody>& json_record();
};

// The plan project or NotFound ("no plan ..." / "... is a project but not a
// plan: this works on a plan ...").
Read<void> require_plan(const fs::path& root, std::string_view id);

// Every move checked, then all written as one change of the item store or
// none (an unknown item NotFound, a stale one GateNotReady naming the
// items); a "plan_schedule" changelog entry when any item moved. The number
// of items whose start or end changed.
Read<std::uint64_t> schedule_moves(const fs::path& root, std::string_view plan_id, const std::vector<Move>& moves);

}  // namespace rez::plans
