#pragma once
// Where one of the service's own model calls goes: through the active
// gateway (its address and a token of its own) when one is set in, else
// straight to the provider on the vault's key.
#include <optional>
#include <string>

#include "ai/acp_gateway/keys.hpp"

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
  // "direct", or the gateway's name ("builtin").
  std::string route;
  // The provider's API base, or the gateway's address for the provider.
  std::string base_url;
  // The gateway's own credential; none when the call goes direct.
  std::optional<std::string> gateway_credential;
};

CallConfig call_config(const ProviderPreset& p, const Caller& caller);
// The credential the send presents: the gateway's own on a gateway route,
// else the resolved key.
std::string credential(const CallConfig& config, const std::string& key);

}  // namespace rez::acp_gateway
