#pragma once
// What a space (shown to the person as a workspace) lays over the screen of
// a member project: the hidden flags of its views, the space type's under
// the space's own. The spaces are read from the workspace document as
// stored; nothing here writes them.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/config/workspace.hpp"
#include "v2/project_records/records.hpp"

namespace rez::spaces_resolve {

// View or section id to hidden.
using HiddenLayer = std::map<std::string, bool>;

// The layer of space `space_id` over the project: the space type's
// `views.hidden` with the space's own entries over it. None for an empty id
// or "all", for a space that does not exist, for a project that is not a
// member, and when neither the space nor its type sets views. An entry
// reaches its own project and, unless it leaves them out, every project
// beneath it, less the whole subtree of each project it excludes; `metas`
// is every project's document, for the parent chain. A stored space or
// type that does not read is 500 with the reader's sentence.
Result<std::optional<HiddenLayer>, api::ApiError> project_space_layout(const config::Workspace& workspace,
                                                                       std::span<const project::Meta> metas,
                                                                       const project::Meta& project,
                                                                       std::string_view space_id);

// The commands the selected space (ui.selectedSpaceId, when it names a
// space) offers a member project for its targets: the space's own, by "this
// workspace", else its type's, by "the workspace type <name>". None when no
// space is selected, the project is not a member or neither sets targets.
struct Offer {
  std::vector<std::pair<std::string, std::string>> commands;  // name, command line, in stored order
  std::string by;
};
std::optional<Offer> targets_for(const config::Workspace& workspace, std::span<const project::Meta> metas,
                                 const project::Meta& project);
// The same over the projects root; a document or list that cannot be read
// offers nothing.
std::optional<Offer> targets_for(const std::filesystem::path& root, const project::Meta& project);

// The agentUi overrides of the selected space (ui.selectedSpaceId, not
// "all") and of its type, when the project is a member of that space; a
// space or type that does not read gives none.
struct AgentUiLayers {
  std::optional<json::Value> space;
  std::optional<json::Value> space_type;
};
AgentUiLayers agent_ui_layers(const config::Workspace& workspace, std::span<const project::Meta> metas,
                              std::string_view project_id);

// The process preset the selected space (ui.selectedSpaceId, not "all")
// gives a member project: the space's own `process`, else its type's; a
// preset id `known` does not accept is passed over for the next level.
// None when no space is selected, the project is not a member, or neither
// names a preset this machine has. A space or type that does not read, or
// a document or list that cannot be read, gives none.
struct ProcessPreset {
  std::string preset_id;
  std::string space_id;
  std::string level;                     // "space" or "spaceType"
  std::optional<std::string> type_name;  // the space type's name, when it has a type
  std::string label;                     // "This workspace", "Workspace type “<name>”"
};
std::optional<ProcessPreset> process_for(const config::Workspace& workspace, std::span<const project::Meta> metas,
                                         std::string_view project_id,
                                         const std::function<bool(std::string_view)>& known);
std::optional<ProcessPreset> process_for(const std::filesystem::path& root, std::string_view project_id,
                                         const std::function<bool(std::string_view)>& known);

// The same over the projects root: its workspace document (500 when it
// cannot be read) and its project list.
Result<std::optional<HiddenLayer>, api::ApiError> project_space_layout(const std::filesystem::path& root,
                                                                       const project::Meta& project,
                                                                       std::string_view space_id);

}  // namespace rez::spaces_resolve
