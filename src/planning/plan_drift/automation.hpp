#pragma once
// The automation that wakes a project's planner when its plan changes:
// found among the project's own automations, made switched off (unless
// asked otherwise) the first time, switched on or off later.
#include <optional>
#include <string_view>

#include "automations/documents.hpp"
#include "base/json/record_fwd.hpp"
#include "planning/plan_drift/engine.hpp"

namespace rez::plan_drift {

// The project's plan-changed automation, if it has one.
Result<std::optional<automations::AutomationEntry>> find_automation(const automations::Store& store,
                                                                                 std::string_view project_id);
// {exists, enabled, id, held}.
json::Value automation_state(const std::optional<automations::AutomationEntry>& entry);

struct WakeBody {
  bool enabled = false;
  static const json::Record<WakeBody>& json_record();
};

// GET: the state; POST: switched (made the first time).
Read<json::Value> automation_state_read(const fs::path& root, std::string_view project_id);
Read<json::Value> set_automation(const fs::path& root, std::string_view project_id, bool enabled);

}  // namespace rez::plan_drift
