#pragma once
#include <filesystem>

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
// After the catalogue of MCP servers changed: every project's Antigravity
// files written before are brought up to date on the blocking pool, after
// the answer. Changes that come while a refresh runs are taken by one more
// run of it.
void refresh_antigravity_later(const std::filesystem::path& root);
}
