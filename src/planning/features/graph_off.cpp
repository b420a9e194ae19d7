// The graph switch of one project.
#include "planning/features/graph_off.hpp"

#include "project/config/store.hpp"
#include "project/config/workspace.hpp"
#include "project/config/types.hpp"
#include "project/project_store/project.hpp"
#include "project/spaces/resolution.hpp"

namespace rez::features {

namespace {

// Walks the settings layers from the nearest outwards and stops at the first that holds a value,
// so an explicit on in a near layer hides an off further out. Each layer that is off gives the
// same sentence with its own label, and enabled_for merely asks whether there is such a sentence.
std::string off_sentence_graph_off(std::string_view label) {
  return "the graph is off for this project (graph.enabled is false: " + std::string(label) +
         "). Turn it on in Settings, or in the workspace's settings, and run it again; nothing was changed.";
}

}  // namespace

std::optional<std::string> graph_off_reason(const std::filesystem::path& root, std::string_view project_id) {
  auto meta = project::get_meta(root, project_id);
  if (!meta) return std::nullopt;
  auto workspace = config::load_workspace(config::store_for(root));
  if (!workspace) return std::nullopt;
  // The selected space the project belongs to decides first, then its type.
  if (auto layer = spaces_resolve::selected_layer(root, *workspace, project_id,
                                                  [](const spaces_resolve::SpaceOverrides& o) {
                                                    // Asks whether a value is set, not what it is. An
                                                    // explicit off must count as a setting too.
                                                    return o.graph_enabled.has_value();
                                                  })) {
    // An empty result here means on, and it returns at once, so the project's own setting is not
    // consulted.
    if (layer->space && layer->space->graph_enabled)
      return *layer->space->graph_enabled ? std::nullopt
                                          : std::optional(off_sentence_graph_off(
                                                spaces_resolve::level_label(spaces_resolve::Level::Space)));
    if (layer->type && layer->type->graph_enabled)
      return *layer->type->graph_enabled
                 ? std::nullopt
                 : std::optional(off_sentence_graph_off(spaces_resolve::level_label(
                       spaces_resolve::Level::SpaceType, layer->type_name.value_or(""))));
  }
  if (meta->graph_enabled) {
    if (*meta->graph_enabled) return std::nullopt;
    return off_sentence_graph_off("This project");
  }
  // A project that stores no type gets one from its domain. If no type in the workspace has that
  // id, the graph stays on.
  const std::string type_id = meta->project_type ? *meta->project_type : config::canonical_project_type(meta->domain);
  for (const config::ProjectType& t : workspace->project_types)
    if (t.id == type_id && t.graph_enabled && !*t.graph_enabled)
      return off_sentence_graph_off("Project type \u201c" + (t.label.empty() ? t.id : t.label) + "\u201d");
  return std::nullopt;
}

bool enabled_for(const std::filesystem::path& root, std::string_view project_id) {
  return !graph_off_reason(root, project_id).has_value();
}

}  // namespace rez::features
