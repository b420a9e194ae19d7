#pragma once
// How one model call reaches its provider: through the connected gateway
// (REZ's own, "builtin"), through the Cloudflare AI Gateway, or directly.
// The choice is the provider registry's for the AI gateway kind, which the
// composition installs; until it does, the connected gateway is asked, else
// the call goes directly.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/acp_gateway/adapters.hpp"
#include "ai/acp_gateway/cloudflare.hpp"

namespace rez::acp_gateway {

struct ModelRoute {
  std::string gateway;                  // "builtin", "cloudflare" or "direct"
  std::string label;                    // for the person: "Anthropic directly (no gateway connected)"
  std::optional<std::string> base_url;  // none on the direct route
  HeaderList headers;                   // in name order
  std::optional<json::Value> connected; // the connected gateway's own route record
};

using CloudflareResolver = std::function<std::optional<GatewayRoute>(const ProviderPreset&, const GatewayCallInfo&)>;

// `choice` is the id chosen for the AI gateway kind. "builtin" asks the
// connected gateway; any other id but "direct" asks the Cloudflare resolver,
// then the connected gateway; the direct route when none gave one.
ModelRoute pick_route(std::string_view choice, const CloudflareResolver& cloudflare, const ConnectedRoute* connected,
                      const ProviderPreset& p, const std::optional<RouteMeta>& meta, const json::Value* ai);

void set_gateway_choice(std::function<std::string()> source);
std::string gateway_choice();

// The route of one call: the registry's choice, the Cloudflare settings read
// now, one snapshot of the connected gateway. A Cloudflare base of plain
// http to another machine is refused (400) rather than sent a credential.
Result<ModelRoute, KeyFailure> route_for(const ProviderPreset& p, const std::optional<RouteMeta>& meta);

}  // namespace rez::acp_gateway
