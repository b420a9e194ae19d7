#pragma once
// The MCP server catalogue's routes.
namespace rez::api {
class Routes;
}

namespace rez::mcp_servers {
void router(api::Routes& routes);
}
