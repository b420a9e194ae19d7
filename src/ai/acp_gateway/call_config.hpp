#pragma once
// Where one of the service's own model calls goes: the route chosen for it
// (route_for): REZ's gateway (its address and a token of its own), the
// Cloudflare gateway (its address and headers, the vault's key), or straight
// to the provider on the vault's key.
#include <optional>
#include <string>

#include "ai/acp_gateway/cloudflare.hpp"
#include "ai/acp_gateway/keys.hpp"
#include "base/result/result.hpp"

namespace rez::acp_gateway {

// Who makes the call: a caller name such as "application-scan" and the
// project it is made for, when there is one.
struct Caller {
  std::string name;
  std::optional<std::string> project;
};

struct CallConfig {
  // How the route reads in a sentence ("Anthropic directly (no gateway
  // connected)", "Rez's gateway on 127.0.0.1:7422").
  std::string description;
  // "direct", or the gateway's name ("builtin", "cloudflare").
  std::string route;
  // The provider's API base, or the gateway's address for the provider.
  std::string base_url;
  // Headers every request of the call adds (the Cloudflare gateway's), in
  // name order.
  HeaderList headers;
  // The gateway's own credential; none when the call carries the key.
  std::optional<std::string> gateway_credential;
};

// The route's sentence when it may not be taken (a gateway base of plain
// http to another machine).
Result<CallConfig> call_config(const ProviderPreset& p, const Caller& caller);
// The credential the send presents: the gateway's own on a gateway route,
// else the resolved key.
std::string credential(const CallConfig& config, const std::string& key);

}  // namespace rez::acp_gateway
