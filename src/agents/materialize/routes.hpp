#pragma once
// The MCP server catalogue's routes, the agents' look and input, and the
// Antigravity files of a project.
namespace rez::api {
class Routes;
}

namespace rez::mcp_servers {
void router(api::Routes& routes);
// GET /api/terminal/agent-ui and POST …/apply.
void agent_ui_routes(api::Routes& routes);
// POST /api/projects/:id/antigravity.
void antigravity_routes(api::Routes& routes);
}
