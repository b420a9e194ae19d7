#pragma once
// Small operations the workspace document's readers and writers share with
// the rest of the service: the widget list an edit targets, setting checks,
// the slug rule, duplicate ids and the write-then-rename file write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/config/workspace.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::config {

// The widget list of a view, or of the type's rail ("rail:left",
// "rail:right"); a rail the type has not set starts as a copy of the
// document's own rail of that side.
Result<std::vector<Widget>*> widget_target(Workspace& w, std::string_view type_id, std::string_view target);

Status check_pinned_project_id(std::string_view id);
// The same check with its sentences naming `name` instead of
// "ui.pinnedProjectId" ("projectId", "ui.spaceLast.all.projectId").
Status check_pinned_project_id_as(std::string_view id, std::string_view name);
// "sp_" and eight characters of a-z and 0-9.
bool is_space_id(std::string_view id);
Status check_percentage(std::string_view label, std::uint8_t value);
Status check_http_url(std::string_view label, std::string_view text);
// The slug rule of skills, agent roles, stack sets and templates.
Status validate_name(std::string_view name);
std::optional<std::string> first_duplicate(const std::vector<std::string>& items);
// The texts joined with ", " (the "Known: ..." lists of refusals).
template <class R>
std::string join_comma(const R& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}
// Whether the name's recorded SHA-256 (64 lower-case hexadecimal digits)
// is that of the bytes: a seeded file left as it was seeded. A name that
// is not recorded, or not recorded as a text, does not match.
bool digest_matches(const json::Object& recorded, std::string_view name, std::string_view bytes);

// A view's section renamed for the six sections (planning to plan, uiux to
// design, tech to code) when the type has no section of the old id and has
// one of the new; otherwise, or without a type, left as it is.
void rename_section_for_type(const ProjectType* type, std::optional<std::string>& section);
// Carries a project's overlay written for the four early sections over to
// the six; gives whether its JSON form changed.
bool map_overlay_to_six_sections(layout::LayoutOverlay& overlay, const ProjectType* type);

// "{label} '{path}' must be an absolute path" / "... is not an existing directory".
Status check_folder_setting(std::string_view label, std::string_view path);

// Writes the bytes to "<path>.<pid>-<n>.tmp", flushes them to the disk and
// renames the file over the target, so that a reader, or the disk after a
// power loss, holds either the old or the whole new content.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace rez::config
