#pragma once
// GET /api/probe?port=: whether something listens on a loopback port.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::port_probe {

struct ProbeQuery {
  // The port to probe: any text here; the route refuses a missing one or
  // one that is not 1 to 65535.
  std::optional<std::string> port;
  static constexpr bool kQuery = true;
  static const json::Record<ProbeQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::port_probe
