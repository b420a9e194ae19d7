#pragma once
// The gateway's control-plane face under /api/gateway: its status, its live
// tokens and their revocation, and the person's settings.
#include <cstdint>
#include <optional>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::ai_gateway_routes {

// GET /api/gateway/log: the gateway's request log, newest first.
struct GatewayLogQuery {
  std::optional<std::uint64_t> limit;  // the most requests to return
  static constexpr bool kQuery = true;
  static const json::Record<GatewayLogQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::ai_gateway_routes
