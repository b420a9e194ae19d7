/*
 * Turns a file name of the single-file layout into its place in the split layout, first by
 * whole-name lookup in a fixed table, then by dropping `.json` from record files.
 */
#include "v2/layout/legacy_path.hpp"

#include <array>
#include <utility>

namespace rez::layout_v2 {

std::string legacy_path(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMoved{{
      {"prd.json", "docs/prd"},
      {"scope.json", "docs/scope"},
      {"brainstorm.json", "docs/brainstorm"},
      {"changelog.jsonl", "log"},
      {"tasks.json", "tasks"},
      {"outline_edges.json", "tasks"},
      {"files.json", "files"},
      {"comments.json", "comments"},
      {"attachments.json", "attachments"},
      {"briefing.md", "docs/text/briefing.md"},
  }};
  for (const auto& [from, to] : kMoved)
    if (name == from) return std::string(to);
  constexpr std::string_view kRecords = "records/", kJson = ".json";
  // The strict `>` demands a name between prefix and suffix: `records/.json` is exactly 8 + 5 = 13
  // characters and stays as it is, while `records/a.json` has 14 and becomes `records/a`.
  if (name.size() > kRecords.size() + kJson.size() && name.starts_with(kRecords) && name.ends_with(kJson))
    return std::string(name.substr(0, name.size() - kJson.size()));
  return std::string(name);
}

}  // namespace rez::layout_v2
