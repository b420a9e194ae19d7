/*
 * Holds one process-wide step, empty until set_report_task_step fills it, and runs it for
 * report_task, turning a missing step or a thrown std::exception into a null value.
 */
#include "seats/mail_store/report_task.hpp"

#include <exception>

#include "service/logs/logs.hpp"

namespace rez::agent_mail {

namespace {
// The slot has no lock: set the step before other threads can report.
ReportTaskStep& report_task_slot() {
  static ReportTaskStep step;
  return step;
}
}  // namespace

void set_report_task_step(ReportTaskStep step) { report_task_slot() = std::move(step); }

json::Value report_task(const std::filesystem::path& root, std::string_view project, std::string_view sender,
                        std::string_view outcome) {
  const auto& step = report_task_slot();
  if (!step) return json::Value();
  try {
    return step(root, project, sender, outcome);
  } catch (const std::exception& e) {
    logs::warn("agent-mail", "the task of " + std::string(sender) + "'s report was not settled: " + e.what());
    return json::Value();
  }
}

}  // namespace rez::agent_mail
