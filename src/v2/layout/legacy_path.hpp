#pragma once
// Where a file of the single-file project layout lives in the split layout.
#include <string>
#include <string_view>

namespace rez::layout_v2 {

// "prd.json" → "docs/prd", "scope.json" → "docs/scope", "brainstorm.json" →
// "docs/brainstorm", "changelog.jsonl" → "log", "tasks.json" and
// "outline_edges.json" → "tasks", "files.json" → "files", "comments.json" →
// "comments", "attachments.json" → "attachments", "briefing.md" →
// "docs/text/briefing.md", "records/<name>.json" → "records/<name>"; any
// other name is given back unchanged.
std::string legacy_path(std::string_view name);

}  // namespace rez::layout_v2
