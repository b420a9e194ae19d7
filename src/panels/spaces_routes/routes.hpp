#pragma once
// The workspace routes under /api/spaces: the workspaces, the selection,
// the last active project, overrides, entries, pins, types and templates.
namespace rez::api {
class Routes;
}

namespace rez::spaces_routes {
void router(api::Routes& routes);
}  // namespace rez::spaces_routes
