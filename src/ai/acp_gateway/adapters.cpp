#include "ai/acp_gateway/adapters.hpp"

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
GatewayRoute& gateway_route() {
  static GatewayRoute r;
  return r;
}
}  // namespace

void set_gateway_route(GatewayRoute route) { gateway_route() = std::move(route); }

std::optional<json::Value> gateway_route_of(const ProviderPreset& p, const std::optional<RouteMeta>& meta) {
  if (const auto& through = gateway_route()) return through(p, meta);
  return std::nullopt;
}

Result<json::Value, KeyFailure> route_session(const ProviderPreset& p, const std::optional<RouteMeta>& meta) {
  if (auto routed = gateway_route_of(p, meta)) return std::move(*routed);
  const KeyChoice c = key_state(p);
  if (!c.entry)
    return std::unexpected(KeyFailure{412, "no " + std::string(p.label) + " API key: add one in Settings > API keys (vault acp/" +
                                               std::string(p.id) + ")"});
  if (auto refused = base_setting_refusal(p)) return std::unexpected(KeyFailure{400, std::move(*refused)});
  auto key = vault::reveal_value(*c.entry);
  if (!key) return std::unexpected(KeyFailure{412, key.error().message});
  const std::string label = std::string(p.label) + " directly (no gateway connected)";
  const std::string session = meta && meta->session ? *meta->session : std::string("-");
  logs::write_entry(logs::Level::Info, "acp", "acp",
                    "the " + std::string(p.label) + " key was handed to rez-zuzaro for ACP session " + session + " through " +
                        label);
  json::Object o;
  o.push_back("provider", std::string(p.id));
  o.push_back("gateway", "direct");
  o.push_back("label", label);
  o.push_back("baseUrl", api_base(p));
  o.push_back("headers", json::Value(json::Object{}));
  o.push_back("key", *key);
  o.push_back("placeholder", c.state == "placeholder");
  return json::Value(std::move(o));
}

}  // namespace rez::acp_gateway
