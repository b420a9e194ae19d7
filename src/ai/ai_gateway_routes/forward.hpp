#pragma once
// One model call past the gateway's first checks: on the blocking pool, the
// token's grant, the scope, the model-call rule, the spend caps and the
// provider key, then the call sent upstream and its answer streamed back
// through the usage meter.
#include <string>

#include "net/http/http.hpp"

namespace rez::ai_gateway {
struct GatewayPreset;
}

namespace rez::ai_gateway_routes {

struct PendingCall {
  const ai_gateway::GatewayPreset* preset = nullptr;
  std::string upstream_path;
  std::string token;
};

// Blocking: answers through respond once; a streamed answer goes on after
// this returns only through the transport's pulls.
void forward_call(http::Request req, const PendingCall& pending, const http::Respond& respond);

}  // namespace rez::ai_gateway_routes
