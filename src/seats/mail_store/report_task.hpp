#pragma once
// What a worker's first report does to the task its seat was started on:
// the task moves for the outcome (or is left to a seat above on the same
// item) and the run's commits go on it as evidence. The mail knows nothing
// of seats or tasks; the seats install the step before the service serves.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::agent_mail {

// The report's `task` member from the projects root, the mail's project,
// the sender's name and the outcome ("succeeded" or "failed"). Blocking.
using ReportTaskStep = std::function<json::Value(const std::filesystem::path& root, std::string_view project,
                                                 std::string_view sender, std::string_view outcome)>;
void set_report_task_step(ReportTaskStep step);

// The installed step's answer; null when none is installed (nothing moves)
// or when it throws (a report never fails for its task).
json::Value report_task(const std::filesystem::path& root, std::string_view project, std::string_view sender,
                        std::string_view outcome);

}  // namespace rez::agent_mail
