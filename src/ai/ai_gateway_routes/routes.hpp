#pragma once
// The gateway's control-plane face under /api/gateway: its status, its live
// tokens and their revocation, and the person's settings.
namespace rez::api {
class Routes;
}

namespace rez::ai_gateway_routes {
void router(api::Routes& routes);
}  // namespace rez::ai_gateway_routes
