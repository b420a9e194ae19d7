#pragma once
// The connected accounts' routes: /api/mcp-oauth, /api/mcp-oauth/:provider
// and its sign-in, and the sign-in's callback.
namespace rez::api {
class Routes;
}

namespace rez::mcp_oauth_routes {

void router(api::Routes& routes);

}  // namespace rez::mcp_oauth_routes
