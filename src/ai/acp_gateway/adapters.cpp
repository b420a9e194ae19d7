#include "ai/acp_gateway/adapters.hpp"

#include "ai/acp_gateway/route_for.hpp"

#include "base/json/record.hpp"
#include "service/logs/logs.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "terminals/shell_install/shell_install.hpp"
#include "terminals/shell_install/tickets.hpp"

namespace rez::acp_gateway {

namespace si = rez::shell_install;

json::Value adapters_report() {
  const auto probes = si::real_probes();
  json::Array list;
  for (const auto& a : si::acp_adapters()) {
    auto path = agent_cli::resolve_launch(a.program);
    json::Object o;
    o.push_back("id", std::string(a.agent));
    o.push_back("label", std::string(a.label));
    o.push_back("package", std::string(a.package));
    o.push_back("version", std::string(a.version));
    o.push_back("bin", std::string(a.program));
    o.push_back("found", path.has_value());
    o.push_back("path", path ? json::Value(*path) : json::Value(nullptr));
    o.push_back("install", json::to_value(si::acp_plan(a, probes.os, probes)));
    o.push_back("page", json::to_value(a.link));
    list.push_back(json::Value(std::move(o)));
  }
  json::Object out;
  out.push_back("adapters", json::Value(std::move(list)));
  return json::Value(std::move(out));
}

Result<json::Value, KeyFailure> install_adapter(const std::string& catalogue_id) {
  const auto probes = si::real_probes();
  auto plan = si::plan_install(catalogue_id, probes.os, probes, std::nullopt, std::nullopt);
  if (!plan) return std::unexpected(KeyFailure{409, plan.error()});
  return std::move(*plan);
}

namespace {
ConnectedRoute& gateway_route() {
  static ConnectedRoute r;
  return r;
}
}  // namespace

void set_gateway_route(ConnectedRoute route) { gateway_route() = std::move(route); }

std::optional<json::Value> gateway_route_of(const ProviderPreset& p, const std::optional<RouteMeta>& meta) {
  if (const auto& through = gateway_route()) return through(p, meta);
  return std::nullopt;
}

ConnectedRoute connected_route() { return gateway_route(); }

Result<json::Value, KeyFailure> route_session(const ProviderPreset& p, const std::optional<RouteMeta>& meta) {
  auto route = route_for(p, meta);
  if (!route) return std::unexpected(std::move(route.error()));
  if (route->connected) return std::move(*route->connected);
  // The Cloudflare gateway can hold the provider key itself (keys of the
  // person's own in the account), so it goes without one from the vault.
  const bool direct = route->gateway == "direct";
  const KeyChoice c = key_state(p);
  if (!c.entry && direct)
    return std::unexpected(KeyFailure{412, "no " + std::string(p.label) + " API key: add one in Settings > API keys (vault acp/" +
                                               std::string(p.id) + ")"});
  if (direct)
    if (auto refused = base_setting_refusal(p)) return std::unexpected(KeyFailure{400, std::move(*refused)});
  std::optional<std::string> key;
  if (c.entry) {
    auto revealed = vault::reveal_value(*c.entry);
    if (!revealed && direct) return std::unexpected(KeyFailure{412, revealed.error().message});
    if (revealed) key = std::move(*revealed);
  }
  const std::string session = meta && meta->session ? *meta->session : std::string("-");
  if (key)
    logs::write_entry(logs::Level::Info, "acp", "acp",
                      "the " + std::string(p.label) + " key was handed to rez-zuzaro for ACP session " + session +
                          " through " + route->label);
  json::Object headers;
  for (auto& [name, value] : route->headers) headers.push_back(name, value);
  json::Object o;
  o.push_back("provider", std::string(p.id));
  o.push_back("gateway", route->gateway);
  o.push_back("label", route->label);
  o.push_back("baseUrl", route->base_url.value_or(api_base(p)));
  o.push_back("headers", json::Value(std::move(headers)));
  o.push_back("key", key ? json::Value(*key) : json::Value(nullptr));
  o.push_back("placeholder", c.state == "placeholder");
  return json::Value(std::move(o));
}

}  // namespace rez::acp_gateway
