#pragma once
// The Inbox notices and plan.changed events of plan changes: one open
// notice per following project while it has something to acknowledge,
// outdated ones dismissed, and the briefing line of a project's drift.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "planning/plan_drift/engine.hpp"

namespace rez::plan_drift {

// "plan-drift:<plan>:<link>:<fingerprint digits>".
std::string notice_key(std::string_view plan_id, std::string_view link_id, std::string_view fingerprint);

// Asks, replaces or dismisses the notices of every link of the plan and
// emits plan.changed for the links that have drift; the payloads emitted.
// `startup`: a notice already held for the fingerprint is not asked again.
Read<std::vector<json::Value>> refresh_notices(const fs::path& root, std::string_view plan_id, bool startup);

// Whether a change event of this kind (and collection, for records) can
// alter a plan's drift.
bool change_matters(std::string_view kind, const std::optional<std::string>& collection);

// The line an agent's briefing shows for the project's drift, or none.
std::optional<std::string> briefing_line(const fs::path& root, std::string_view project_id);

}  // namespace rez::plan_drift
