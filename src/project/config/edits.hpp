#pragma once
// Edits of the workspace document: each a whole-document read-modify-write
// under the "workspace" write lock, so that no two writers lose each
// other's changes. A refusal writes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"

namespace rez::config {

// Removes every group with the id; whether one was removed.
Result<bool> remove_project_group(WorkspaceStore& store, std::string_view id);
// Without an id a new group (order: the given one, else one past the
// largest, 0 for the first); with an id that group's label (and order when
// given). The list of all groups.
Result<std::vector<ProjectGroup>> save_project_group(WorkspaceStore& store, std::optional<std::string> id,
                                                     std::string label, std::optional<std::int64_t> order);
Status set_component_library(WorkspaceStore& store, bool on);
Status set_kg_settings(WorkspaceStore& store, json::Value kg);

Status add_widget(WorkspaceStore& store, std::string_view type_id, std::string_view target, Widget widget,
                  std::optional<std::string> after);
Status remove_widget(WorkspaceStore& store, std::string_view type_id, std::string_view target,
                     std::string_view widget_id);
Status add_view(WorkspaceStore& store, std::string_view type_id, View view, std::optional<std::string> after);
Status delete_type_view(WorkspaceStore& store, std::string_view type_id, std::string_view view_id);
Status set_view_hidden(WorkspaceStore& store, std::string_view type_id, std::string_view view_id, bool hidden);
Status add_project_type(WorkspaceStore& store, ProjectType type);
Status delete_project_type(WorkspaceStore& store, std::string_view type_id);

// The whole document from a client. The parts with their own operations
// (spaces, the selected space, pins and the pinned project, the model
// tiers, role tiers and loadouts) keep their stored values; from any actor
// but the window ("ui") the agents' permission settings are kept too.
// Gives the document as written.
Result<Workspace> replace_workspace(WorkspaceStore& store, Workspace incoming, std::string_view actor);

// Built-in types by name, for the type routes' presets.
ProjectType coding_type_preset();
ProjectType general_type_preset();

// "g_" and twelve lower-case hexadecimal digits.
std::string new_group_id();

}  // namespace rez::config
