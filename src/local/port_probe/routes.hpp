#pragma once
// GET /api/probe?port=: whether something listens on a loopback port.
namespace rez::api {
class Routes;
}

namespace rez::port_probe {

void router(api::Routes& routes);

}  // namespace rez::port_probe
