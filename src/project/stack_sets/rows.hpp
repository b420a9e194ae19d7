#pragma once
// Small per-item steps of the stack features: the tools a stack lacks, the
// words of a question worth matching, open items and progress lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/stack_sets/catalogue.hpp"
#include "project/stack_sets/report.hpp"

namespace rez::stack_sets {

// The report's tool items that are not ready, as the list's `lacks`:
// {id, why, reason, optional (the stack marks the tool so), link or null}.
json::Array lacking_tools(const std::vector<ReportItem>& items, const StackSet& stack);
// No for one of the 77 stop words (after dropping leading and trailing '-'
// and '\''), else yes; exact, case-sensitive.
bool is_content_word(std::string_view word);
// Yes unless the item's `status` member is exactly "done".
bool is_open_item(const json::Value& item);
// {label, progress: "<done>/<total>"}.
struct ProgressItem {
  std::string label;
  std::uint32_t done = 0, total = 0;
};
json::Object progress(const ProgressItem& item);

}  // namespace rez::stack_sets
