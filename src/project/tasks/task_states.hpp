#pragma once
// Where each task of a project's task tree stands: whether it is ready to be
// picked up, which dependencies still hold it (a task of another project
// written "project:task"), and, for phases, epics and stories, a status
// derived from the tasks below them — the project's item states.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tasks {

// {"states": {<task id>: {derivedStatus?, done?, total?, ready, blockedBy}}}.
Result<json::Value> task_states(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::tasks
