#pragma once
// The surface audit of a project's checkout and the review of MCP server
// definitions.
namespace rez::api {
class Routes;
}

namespace rez::surface_audit {

void router(api::Routes& routes);

}  // namespace rez::surface_audit
