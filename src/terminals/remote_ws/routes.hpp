#pragma once
// GET /api/remote/ws: the upgrade to the remote clients' WebSocket.
namespace rez::api {
class Routes;
}

namespace rez::remote_ws {

void router(api::Routes& routes);

}  // namespace rez::remote_ws
