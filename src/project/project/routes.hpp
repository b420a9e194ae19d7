#pragma once
// The /api/projects routes. One router binds them all; each group of routes
// (the project list and creation, the plan's steps and blocks, the settings
// and switches, the assets, the changelog, the tree) binds its own rows from its own
// file, so the groups grow apart.
#include <string>
#include <string_view>

namespace rez::api {
class Routes;
class Context;
}  // namespace rez::api

namespace rez::project {

void router(api::Routes& routes);

// Makes the path value behind :id of every /api/projects/:id route (and of
// any module's route taking api::Project) a project that exists: its id,
// folder and meta; "no such project: {id}" (404) otherwise. The router
// installs it; once is enough.
void install_project_lookup();

// The text behind the route's path parameter name ("" when it has none).
std::string path_param(const api::Context& cx, std::string_view name);

// The groups, each defined in its own routes_<group>.cpp.
void bind_lifecycle_routes(api::Routes& routes);  // list, create, read, delete
void bind_plan_routes(api::Routes& routes);       // steps, blocks, outline
void bind_settings_routes(api::Routes& routes);   // meta, type, ai, branding, archive
void bind_assets_routes(api::Routes& routes);     // assets
void bind_changelog_routes(api::Routes& routes);  // changelog, revision
void bind_tree_routes(api::Routes& routes);       // tree, parent, resolved branding
void bind_documents_routes(api::Routes& routes);  // technology layers
void bind_records_routes(api::Routes& routes);    // collection reads: list, record, export
void bind_record_write_routes(api::Routes& routes);  // collection writes, the task blocks' lift
void bind_collections_routes(api::Routes& routes);   // collection declarations

}  // namespace rez::project
