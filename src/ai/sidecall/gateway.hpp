#pragma once
// The gateway mechanism of a side call: the Anthropic messages API reached
// on the vault's Anthropic key, along the route chosen for model calls
// (directly, through REZ's gateway or through the Cloudflare AI Gateway).
// The key travels in a header only; no failure text carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/acp_gateway/call_config.hpp"
#include "ai/sidecall/sidecall.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::sidecall {

// What one call through the gateway mechanism needs: the client with the
// call's time limits, the route, the key to present and the provider.
struct AnthropicClient {
  daemon::HttpClient client;
  acp_gateway::CallConfig route;
  std::string key;
  const acp_gateway::ProviderPreset* preset = nullptr;
};
// The sentence says why the call cannot go this way (no key, a placeholder,
// a route that may not be taken). `timeout_secs` is 1 to 120.
Result<AnthropicClient> anthropic_client(const std::optional<std::string>& project,
                                                      std::uint64_t timeout_secs);

// A provider's settings on the way: a base that replaces the preset's, and
// headers every request adds.
struct ProviderSettings {
  std::optional<std::string> base;
  acp_gateway::HeaderList headers;
};

struct MessagesRequest {
  std::string url;
  acp_gateway::HeaderList headers;
  json::Value body;
};
MessagesRequest messages_request(const acp_gateway::ProviderPreset& p, const ProviderSettings& s, std::string_view key,
                                 std::string_view model, std::string_view system, std::string_view prompt,
                                 std::uint32_t max_tokens);

struct MessagesAnswer {
  std::string text;
  std::uint64_t input_tokens = 0, output_tokens = 0;
};
Result<MessagesAnswer> parse_messages_answer(const json::Value& doc);

// One side call's transport: the client, the route's name for messages and
// its model, and what the request needs.
struct Transport {
  daemon::HttpClient client;
  std::string route_name;  // "Anthropic directly (no gateway connected)"
  std::string route;       // "direct", "builtin", "cloudflare"
  std::string model;
  const acp_gateway::ProviderPreset* preset = nullptr;
  ProviderSettings settings;
  std::string key;
};
// Sends the request once: a 401 or 403 is Auth, the client's time limit
// Timeout, anything else Other; provider and transport texts come back with
// every known secret value (and the key) hidden.
Result<MechanismAnswer, MechanismError> exchange(const Transport& t, const Request& r);

// The gateway mechanism for one side call, or the sentence why there is none.
Result<Transport> gateway_mechanism(const std::optional<std::string>& project, std::uint64_t timeout_secs,
                                                 const std::string& model);

}  // namespace rez::sidecall
