#include "terminals/remote_ws/routes.hpp"

#include <mutex>

#include "bridge/remote/access.hpp"
#include "control/api/adapter.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "terminals/remote_ws/socket.hpp"

namespace rez::remote_ws {

namespace {

http::Response upgrade_route(api::Context& cx) {
  const http::Request& req = cx.request();
  if (req.method != "GET" || !gate::is_websocket_upgrade(req.headers) || req.http_version != 11)
    return http::Response::json_text(426, R"({"error":"the remote socket needs a WebSocket upgrade"})");
  http::Response r = http::Response::empty(101);
  const bool via_remote = req.listener == http::Listener::Remote;
  r.takeover = [head = req, via_remote, root = cx.state().root](int fd, std::string) {
    handle_socket(fd, head, via_remote, root);
  };
  return r;
}

}  // namespace

void router(api::Routes& routes) {
  // A revoked grant's connections are closed 4003 "revoked".
  static std::once_flag hooked;
  std::call_once(hooked, [] { remote::on_grant_revoked([](const std::string& id) { close_revoked(id); }); });
  install_hub();
  routes.get("/api/remote/ws", &upgrade_route);
}

}  // namespace rez::remote_ws
