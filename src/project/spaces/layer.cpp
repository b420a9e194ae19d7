/*
 * Works out what a workspace, and the workspace type under it, change for one member project:
 * hidden views, target commands, agentUi values and a process preset. Stored JSON is found by id,
 * read into typed records and checked for membership in one shared step; the public functions then
 * combine the two levels by their own rules. Hidden flags merge entry by entry, targets and
 * process take the first level that answers, and agentUi values are handed back side by side. The
 * overloads that take a root path load the document and project list first.
 */
#include "project/spaces/layer.hpp"

#include <algorithm>
#include <vector>

#include "base/json/record.hpp"
#include "project/config/store.hpp"
#include "project/spaces/membership.hpp"
#include "project/projects/projects.hpp"

namespace rez::spaces_resolve {

namespace {

// A views object without hidden still counts as set: hidden reads as an empty map, so
// project_space_layout answers an empty layer, not none.
struct ViewLayer {
  HiddenLayer hidden;
  static const json::Record<ViewLayer>& json_record() {
    static const auto r = json::record<ViewLayer>("ViewOverrides", json::field("hidden", &ViewLayer::hidden).defaulted());
    return r;
  }
};

// The fields stay optional so that absent and empty differ. A space with targets {} has an empty
// list of its own, and targets_for then offers no commands and does not look at the type's.
struct Overrides {
  std::optional<ViewLayer> views;
  std::optional<json::OrderedMap<std::string>> targets;
  std::optional<json::Value> agent_ui;
  std::optional<std::string> process;  // a process preset's id
  static const json::Record<Overrides>& json_record() {
    static const auto r = json::record<Overrides>("SpaceOverrides", json::field("views", &Overrides::views),
                                                  json::field("targets", &Overrides::targets),
                                                  json::field("agentUi", &Overrides::agent_ui),
                                                  json::field("process", &Overrides::process));
    return r;
  }
};

// What this reads of a space or a space type.
struct Holder {
  std::string id;
  std::string name;
  std::optional<std::string> type_id;
  std::vector<MemberEntry> members;
  Overrides overrides;
  static const json::Record<Holder>& json_record() {
    static const auto r = json::record<Holder>(
        "Space", json::field("id", &Holder::id), json::field("name", &Holder::name).defaulted(),
        json::field("typeId", &Holder::type_id),
        json::field("members", &Holder::members).defaulted(), json::field("overrides", &Holder::overrides).defaulted());
    return r;
  }
};

// Scans in stored order and returns the first match, so a later duplicate id is ignored. Elements
// that are not objects or have no string id are passed over without an error. The pointer is into
// list, so it must not be used once list is gone or changed.
const json::Value* by_id(const std::vector<json::Value>& list, std::string_view id) {
  for (const json::Value& v : list)
    if (v.is_object())
      if (const json::Value* i = v.as_object().find("id"); i && i->is_string() && i->as_string() == id) return &v;
  return nullptr;
}

Result<Holder, api::ApiError> read_holder(const json::Value& v, std::string_view what, std::string_view id) {
  auto h = json::from_value<Holder>(v);
  if (!h)
    return std::unexpected(
        api::ApiError{500, std::string(what) + " '" + std::string(id) + "' is not one Rez reads: " + h.error().detail()});
  return std::move(*h);
}

}  // namespace

namespace {

// The space and its type (when it names one that exists) when the project
// is a member of space `space_id`; none for a space that does not exist or
// a project that is not a member.
struct Layer {
  Holder space;
  std::optional<Holder> type;
};
// Has three outcomes: an error for a record that does not read, an empty optional for no such
// space or no membership, and a filled layer. The space is read before membership is tested, so a
// malformed space is an error for non-members too; its type is read after, so a malformed type
// affects members alone.
Result<std::optional<Layer>, api::ApiError> member_layer(const config::Workspace& workspace,
                                                         std::span<const project::Meta> metas,
                                                         std::string_view project_id, std::string_view space_id) {
  const json::Value* stored = by_id(workspace.spaces, space_id);
  if (!stored) return std::optional<Layer>();
  auto space = read_holder(*stored, "the workspace", space_id);
  if (!space) return std::unexpected(space.error());
  if (!reaches(space->members, chain_of(metas, project_id))) return std::optional<Layer>();
  Layer layer{std::move(*space), std::nullopt};
  if (layer.space.type_id)
    if (const json::Value* t = by_id(workspace.space_types, *layer.space.type_id)) {
      auto type = read_holder(*t, "the workspace type", *layer.space.type_id);
      if (!type) return std::unexpected(type.error());
      layer.type = std::move(*type);
    }
  return std::optional<Layer>(std::move(layer));
}

}  // namespace

Result<std::optional<HiddenLayer>, api::ApiError> project_space_layout(const config::Workspace& workspace,
                                                                       std::span<const project::Meta> metas,
                                                                       const project::Meta& project,
                                                                       std::string_view space_id) {
  if (space_id.empty() || space_id == "all") return std::optional<HiddenLayer>();
  auto layer = member_layer(workspace, metas, project.id, space_id);
  if (!layer) return std::unexpected(layer.error());
  if (!*layer) return std::optional<HiddenLayer>();
  // One arm is a stored value and the other a temporary, so the conditional yields a copy; binding
  // it to a const reference keeps it alive to the end of the function.
  const auto& type_views = (*layer)->type ? (*layer)->type->overrides.views : std::optional<ViewLayer>();
  const auto& own_views = (*layer)->space.overrides.views;
  // Neither sets views: the space changes nothing on this screen.
  if (!type_views && !own_views) return std::optional<HiddenLayer>();
  HiddenLayer hidden;
  if (type_views) hidden = type_views->hidden;
  // The type's flags are already in, and the space's overwrite them by id. Type {tasks: true,
  // files: true} under space {tasks: false, git: true} gives files true, git true, tasks false, so
  // a space can show again what its type hides.
  if (own_views)
    for (const auto& [id, h] : own_views->hidden) hidden[id] = h;
  return std::optional<HiddenLayer>(std::move(hidden));
}

std::optional<Offer> targets_for(const config::Workspace& workspace, std::span<const project::Meta> metas,
                                 const project::Meta& project) {
  const std::optional<std::string> selected = workspace.ui ? workspace.ui->selected_space_id : std::nullopt;
  if (!selected || *selected == "all") return std::nullopt;
  auto layer = member_layer(workspace, metas, project.id, *selected);
  // A record that does not read is treated like no membership here, since the return type has no
  // room for an error.
  if (!layer || !*layer) return std::nullopt;
  auto offer = [](const json::OrderedMap<std::string>& targets, std::string by) {
    Offer o;
    for (const auto& [name, line] : targets) o.commands.emplace_back(name, line);
    o.by = std::move(by);
    return o;
  };
  // Targets replace, they do not merge: once the space sets them, the type's commands are left out
  // even where the names differ.
  if ((*layer)->space.overrides.targets) return offer(*(*layer)->space.overrides.targets, "this workspace");
  if ((*layer)->type && (*layer)->type->overrides.targets)
    return offer(*(*layer)->type->overrides.targets, (*layer)->type->name.empty()
                                                         ? std::string("the workspace type")
                                                         : "the workspace type " + (*layer)->type->name);
  return std::nullopt;
}

AgentUiLayers agent_ui_layers(const config::Workspace& workspace, std::span<const project::Meta> metas,
                              std::string_view project_id) {
  const std::optional<std::string> selected = workspace.ui ? workspace.ui->selected_space_id : std::nullopt;
  if (!selected || *selected == "all") return {};
  auto layer = member_layer(workspace, metas, project_id, *selected);
  if (!layer || !*layer) return {};
  // The two levels are returned unmerged; combining them is left to the caller.
  AgentUiLayers out;
  out.space = (*layer)->space.overrides.agent_ui;
  if ((*layer)->type) out.space_type = (*layer)->type->overrides.agent_ui;
  return out;
}

std::optional<ProcessPreset> process_for(const config::Workspace& workspace, std::span<const project::Meta> metas,
                                         std::string_view project_id,
                                         const std::function<bool(std::string_view)>& known) {
  const std::optional<std::string> selected = workspace.ui ? workspace.ui->selected_space_id : std::nullopt;
  if (!selected || *selected == "all") return std::nullopt;
  auto layer = member_layer(workspace, metas, project_id, *selected);
  if (!layer || !*layer) return std::nullopt;
  const Layer& l = **layer;
  // Set whenever the layer has a type, so it goes along with a preset of level "space" as well. A
  // type stored without a name gives an empty string here, and the label shows ? in its place.
  const std::optional<std::string> type_name =
      l.type ? std::optional<std::string>(l.type->name) : std::optional<std::string>();
  auto pick = [&](const std::optional<std::string>& id, std::string level) -> std::optional<ProcessPreset> {
    // Rejecting an unknown id here, not after the choice, is what lets the next level speak: space
    // preset "gone" and type preset "proto", with "gone" unknown, give "proto" at level spaceType.
    if (!id || !known(*id)) return std::nullopt;
    std::string label = level == "space" ? std::string("This workspace")
                                         : "Workspace type “" + (type_name && !type_name->empty() ? *type_name : "?") +
                                               "”";
    return ProcessPreset{*id, l.space.id, std::move(level), type_name, std::move(label)};
  };
  if (auto own = pick(l.space.overrides.process, "space")) return own;
  if (l.type)
    if (auto typed = pick(l.type->overrides.process, "spaceType")) return typed;
  return std::nullopt;
}

std::optional<ProcessPreset> process_for(const std::filesystem::path& root, std::string_view project_id,
                                         const std::function<bool(std::string_view)>& known) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w || w->spaces.empty()) return std::nullopt;
  auto metas = projects::list_meta(root);
  if (!metas) return std::nullopt;
  return process_for(*w, *metas, project_id, known);
}

std::optional<Offer> targets_for(const std::filesystem::path& root, const project::Meta& project) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w || w->spaces.empty()) return std::nullopt;
  auto metas = projects::list_meta(root);
  if (!metas) return std::nullopt;
  return targets_for(*w, *metas, project);
}

Result<std::optional<HiddenLayer>, api::ApiError> project_space_layout(const std::filesystem::path& root,
                                                                       const project::Meta& project,
                                                                       std::string_view space_id) {
  // Tested before loading, so these ids give no layer even when the workspace document cannot be
  // read.
  if (space_id.empty() || space_id == "all") return std::optional<HiddenLayer>();
  auto w = config::load_workspace(config::store_for(root));
  // Unlike in the other root overloads, a failed load is reported as a 500 instead of passing for
  // no answer.
  if (!w) return std::unexpected(api::ApiError{500, w.error().message});
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(api::ApiError{500, metas.error().message});
  return project_space_layout(*w, *metas, project, space_id);
}

}  // namespace rez::spaces_resolve
