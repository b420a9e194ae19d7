#pragma once
// A process kept in line with the project's views after they changed (a
// view removed, or folded into another): a stage worked in a view that is
// gone loses it (the design stage moves to "technology" when there is one),
// and a hand-off through a view that is gone is bridged to that view's
// successors, keeping its brief.
#include <string>
#include <vector>

#include "v2/project_records/records.hpp"

namespace rez::processes {

// Whether a stage changed.
bool repair_stage_views(project::ProcessSpec& spec, const std::vector<std::string>& views);
// Whether the hand-offs were rebuilt.
bool repair_handoffs(project::ProcessSpec& spec, const std::vector<std::string>& views);

}  // namespace rez::processes
