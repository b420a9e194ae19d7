#include "ai/acp_gateway/call_config.hpp"

#include "ai/acp_gateway/adapters.hpp"
#include "ai/acp_gateway/route_for.hpp"

namespace rez::acp_gateway {

namespace {

std::string call_config_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

Result<CallConfig> call_config(const ProviderPreset& p, const Caller& caller) {
  // The caller's name (and project) for the route; the credential is the
  // service's own, so the gateway logs the call without booking it twice.
  RouteMeta meta;
  meta.session = caller.name + (caller.project && !caller.project->empty() ? "-" + *caller.project : std::string());
  meta.project = caller.project;
  meta.service = true;  // the caller meters its own calls
  auto route = route_for(p, meta);
  if (!route) return std::unexpected(std::move(route.error().sentence));
  if (route->connected) {
    const json::Value& routed = *route->connected;
    CallConfig c;
    c.description = call_config_text(routed, "label");
    c.route = call_config_text(routed, "gateway");
    c.base_url = call_config_text(routed, "baseUrl");
    c.gateway_credential = call_config_text(routed, "key");
    if (!c.base_url.empty() && !c.gateway_credential->empty()) return c;
  } else if (route->gateway != "direct" && route->base_url) {
    CallConfig c;
    c.description = route->label;
    c.route = route->gateway;
    c.base_url = *route->base_url;
    c.headers = std::move(route->headers);
    return c;
  }
  CallConfig direct;
  direct.description = std::string(p.label) + " directly (no gateway connected)";
  direct.route = "direct";
  direct.base_url = api_base(p);
  return direct;
}

std::string credential(const CallConfig& config, const std::string& key) {
  return config.gateway_credential ? *config.gateway_credential : key;
}

}  // namespace rez::acp_gateway
