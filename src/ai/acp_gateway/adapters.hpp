#pragma once
// The ACP adapters this machine can run, and the route one ACP session
// takes to its provider.
#include <functional>
#include <optional>
#include <string>

#include "ai/acp_gateway/keys.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::acp_gateway {

json::Value adapters_report();
// The install plan of "acp-<id>" (the window opens a tab for it); the
// planner's sentence when the line can only be copied.
Result<json::Value, KeyFailure> install_adapter(const std::string& catalogue_id);

struct RouteMeta {
  std::optional<std::string> adapter, session, project, orchestration, node;
  // The service's own call (it meters the call itself): the gateway's
  // service credential, which the gateway does not book again.
  bool service = false;
};
// The session's route (route_for): the connected gateway's own record, the
// Cloudflare gateway's address and headers with the vault's key when there
// is one, else the provider directly on the key in the vault.
Result<json::Value, KeyFailure> route_session(const ProviderPreset& p, const std::optional<RouteMeta>& meta);
// The route through the active gateway (its address and a token of its
// own in place of the key), or none when the session goes directly; set
// in by the composition, which knows the gateways.
using ConnectedRoute = std::function<std::optional<json::Value>(const ProviderPreset&, const std::optional<RouteMeta>&)>;
void set_gateway_route(ConnectedRoute route);
// A copy of the installed route, taken once per call.
ConnectedRoute connected_route();
// The installed gateway's route for the preset, or none.
std::optional<json::Value> gateway_route_of(const ProviderPreset& p, const std::optional<RouteMeta>& meta);

}  // namespace rez::acp_gateway
