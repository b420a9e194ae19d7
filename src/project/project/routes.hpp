#pragma once
// The /api/projects routes. One router binds them all; each group of routes
// (the project list and creation, the settings and switches, the assets,
// the tree) binds its own rows from its own file, so the groups grow apart.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::api {
class Routes;
struct Project;
class Failure;
}
namespace rez::state {
struct ControlPlaneState;
}

namespace rez::project {

void router(api::Routes& routes);

// How an id becomes a project, for the path value behind :id of every
// /api/projects/:id route (and of any module's route taking api::Project):
// its id, folder and meta; "no such project: {id}" (404) when there is none;
// the system's sentence (400) when whether it is there cannot be told.
// The program hands it to the module binding.
Result<std::optional<api::Project>, api::Failure> lookup(const state::ControlPlaneState& st, std::string_view id);

// What the knowledge graph does when these routes make, import, delete or
// move a project in the tree: index it (the trigger "create" or "import"),
// stop watching its repository and forget its cached graph, rescope the
// projects whose place changed. The control plane fills them; one left
// unset does nothing, and the route changes the projects alone.
struct GraphHooks {
  void (*auto_index)(const std::filesystem::path& root, const std::string& project_id,
                     std::string_view trigger) = nullptr;
  void (*forget)(const std::string& project_id) = nullptr;
  void (*tree_changed)(const std::filesystem::path& root, const std::vector<std::string>& project_ids) = nullptr;
};
void set_graph_hooks(GraphHooks hooks);
// The hooks as set (each member null when unset).
GraphHooks graph_hooks();

// The groups, each defined in its own routes_<group>.cpp.
void bind_lifecycle_routes(api::Routes& routes);  // list, create, read, delete
void bind_settings_routes(api::Routes& routes);   // meta, type, ai, branding, archive
void bind_assets_routes(api::Routes& routes);     // assets
void bind_tanstack_routes(api::Routes& routes);   // the TanStack command-line runner
void bind_health_routes(api::Routes& routes);     // the repository health report
void bind_tree_routes(api::Routes& routes);       // tree, parent, resolved branding
void bind_zip_routes(api::Routes& routes);        // export-zip, import-zip

}  // namespace rez::project
