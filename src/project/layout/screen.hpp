#pragma once
// Small readings of a project's screen that many handlers share: whether a
// view shows code-side widgets, the hand-off edges a project declares
// between its views, and the state of its code folder.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/layout_records/layout.hpp"
#include "v2/project_records/records.hpp"

namespace rez::layout {

// The widget kinds that work on the code, in the order they are listed.
std::span<const std::string_view> code_widget_kinds();
// Whether one widget of the view is of a code-side kind.
bool has_code_widget(const View& view);

// Each edge's `from`, then its `to`, must name a view: the first that does
// not fails the check (no later edge is looked at). An end whose view has
// no agent panel is a warning. The warnings in the order they were made.
Result<std::vector<std::string>> check_handoff_edges(std::span<const project::process::Edge> edges,
                                                     std::span<const View> views);

// The state of a project's code folder: a git folder when it is a folder
// holding a `.git` entry (a folder, or a file as in a worktree), and then
// `text` is the path as given; otherwise `text` is the sentence that says
// why there are no git commands for it.
struct CodeFolder {
  bool git = false;
  std::string text;
};
CodeFolder code_folder_status(std::string_view path);

}  // namespace rez::layout
