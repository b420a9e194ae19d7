#pragma once
// The mechanical half of a requirements review: placeholders, open
// clarification markers, vague acceptance items, requirements without
// criteria, body or task; and the small counts over sections and tasks the
// PRD views share. Pure: nothing here reads a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "v2/item_files/records.hpp"
#include "v2/tasks/task.hpp"

namespace rez::prd {

struct PrdFinding {
  std::string section_id;
  std::string message;
  std::string_view code;
  std::string_view severity;  // "error" or "warn"
};

// The findings in section order, within a section in rule order.
std::vector<PrdFinding> lint(const std::vector<item_file::PrdSection>& sections,
                             const std::vector<v2_tasks::TaskPtr>& tasks);
// The lower-cased body holds "no task"; false without a body.
bool says_no_task(const std::optional<std::string>& body);
// (tasks whose `prd` is the id exactly, those of them whose status is "done").
std::pair<std::uint64_t, std::uint64_t> task_counts(const std::vector<v2_tasks::TaskPtr>& tasks, std::string_view id);
// Sections whose status is exactly "approved".
std::uint64_t count_approved(const std::vector<item_file::PrdSection>& sections);

}  // namespace rez::prd
