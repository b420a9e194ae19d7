#include "ai/acp_gateway/route_for.hpp"

namespace rez::acp_gateway {

namespace {

std::function<std::string()>& choice_source() {
  static std::function<std::string()> f;
  return f;
}

GatewayCallInfo call_info(const std::optional<RouteMeta>& meta) {
  if (!meta) return {};
  return GatewayCallInfo{meta->project, meta->orchestration, meta->node, meta->session};
}

std::optional<ModelRoute> from_connected(const ConnectedRoute* connected, const ProviderPreset& p,
                                         const std::optional<RouteMeta>& meta) {
  if (!connected || !*connected) return std::nullopt;
  auto routed = (*connected)(p, meta);
  if (!routed) return std::nullopt;
  ModelRoute r;
  const json::Value* g = routed->find("gateway");
  const json::Value* label = routed->find("label");
  const json::Value* base = routed->find("baseUrl");
  r.gateway = g && g->is_string() ? g->as_string() : "builtin";
  r.label = label && label->is_string() ? label->as_string() : r.gateway;
  if (base && base->is_string()) r.base_url = base->as_string();
  r.connected = std::move(*routed);
  return r;
}

}  // namespace

ModelRoute pick_route(std::string_view choice, const CloudflareResolver& cloudflare, const ConnectedRoute* connected,
                      const ProviderPreset& p, const std::optional<RouteMeta>& meta, const json::Value*) {
  if (choice == "builtin") {
    if (auto r = from_connected(connected, p, meta)) return std::move(*r);
  } else if (choice != "direct") {
    if (cloudflare)
      if (auto cf = cloudflare(p, call_info(meta))) {
        ModelRoute r;
        r.gateway = cf->provider;
        r.label = std::move(cf->label);
        r.base_url = std::move(cf->url);
        r.headers = std::move(cf->headers);
        return r;
      }
    if (auto r = from_connected(connected, p, meta)) return std::move(*r);
  }
  ModelRoute direct;
  direct.gateway = "direct";
  direct.label = std::string(p.label) + " directly (no gateway connected)";
  return direct;
}

void set_gateway_choice(std::function<std::string()> source) { choice_source() = std::move(source); }

std::string gateway_choice() {
  if (const auto& f = choice_source()) return f();
  // Until the registry's choice is installed, the connected gateway is
  // asked (it knows whether it is the active one), else the call goes direct.
  return "builtin";
}

Result<ModelRoute, KeyFailure> route_for(const ProviderPreset& p, const std::optional<RouteMeta>& meta) {
  const std::string choice = gateway_choice();
  std::optional<std::string> refused;
  // The settings are read (the vault asked) only when the Cloudflare
  // gateway is asked.
  CloudflareResolver cloudflare = [&](const ProviderPreset& preset, const GatewayCallInfo& info) -> std::optional<GatewayRoute> {
    const GatewaySettings settings = cloudflare_settings();
    auto r = CloudflareGateway(settings).route(preset, info, std::nullopt);
    if (r) refused = gateway_base_refusal(settings);
    return r;
  };
  // One snapshot of the connected gateway for the whole choice.
  const ConnectedRoute connected = connected_route();
  ModelRoute route = pick_route(choice, cloudflare, &connected, p, meta, nullptr);
  if (route.gateway == "cloudflare" && refused) return std::unexpected(KeyFailure{400, std::move(*refused)});
  return route;
}

}  // namespace rez::acp_gateway
