/*
 * Answers questions about a project's views and its code folder by plain scans and file-system
 * checks, keeping nothing between calls. The edge check sends both ends of an edge through one
 * local helper, which either stops the whole check with a refusal or adds a warning and lets it go
 * on.
 */
#include "project/layout/screen.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace rez::layout {

namespace {

constexpr std::array<std::string_view, 7> kCodeWidgets{"git",    "files",       "code-editor", "checks",
                                                      "verify", "review-pack", "release"};

// The pointer leads into the caller's span, so it is good only while those views live. Null when
// no id matches.
const View* view_named(std::span<const View> views, std::string_view id) {
  for (const View& v : views)
    if (v.id == id) return &v;
  return nullptr;
}

bool has_agent_panel(const View& view) {
  for (const Widget& w : view.widgets)
    if (w.component == "agent-panel") return true;
  return false;
}

}  // namespace

std::span<const std::string_view> code_widget_kinds() { return kCodeWidgets; }

bool has_code_widget(const View& view) {
  for (const Widget& w : view.widgets)
    for (std::string_view kind : kCodeWidgets)
      if (w.component == kind) return true;
  return false;
}

Result<std::vector<std::string>> check_handoff_edges(std::span<const project::process::Edge> edges,
                                                     std::span<const View> views) {
  std::vector<std::string> warnings;
  // One end: none when it names a view, else the refusal.
  auto end_of = [&](std::string_view end, const std::string& value) -> Status {
    const std::string named = "handoff edge names " + std::string(end) + " '" + value + "', which ";
    const View* view = view_named(views, value);
    if (!view) {
      std::string ids;
      for (const View& v : views) ids += (ids.empty() ? "" : ", ") + v.id;
      return fail(named + "is not a view of this project's layout — views: " + ids);
    }
    // Nothing is merged: an edge from 'board' to 'board' without a panel gives two warnings, one
    // for each end.
    if (!has_agent_panel(*view)) warnings.push_back(named + "has no agent-panel — it cannot seat an agent");
    return {};
  };
  for (const auto& edge : edges) {
    // The refusal is returned in place of the list, so warnings gathered from earlier edges go
    // with it.
    if (auto st = end_of("from", edge.from); !st) return std::unexpected(st.error());
    if (auto st = end_of("to", edge.to); !st) return std::unexpected(st.error());
  }
  return warnings;
}

CodeFolder code_folder_status(std::string_view path) {
  namespace fs = std::filesystem;
  // With an error code these checks do not throw; a path that cannot be examined reads as false.
  std::error_code ec;
  const fs::path folder{std::string(path)};
  if (!fs::is_directory(folder, ec)) return {false, std::string(path) + " — missing, re-link it in Project ▸ Git"};
  if (fs::exists(folder / ".git", ec)) return {true, std::string(path)};
  return {false, std::string(path) + " — a plain folder, not under version control (no git commands here)"};
}

}  // namespace rez::layout
