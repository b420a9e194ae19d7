#pragma once
// The local AI gateway's core: its settings document gateway.json, the port
// it listens on, the built-in presets and their upstream addresses, the
// mapping of a request path to a preset, the status the routes answer and
// the environment that sends an agent seat's model calls through it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/acp_gateway/route_slot.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::ai_gateway {

inline constexpr std::uint16_t kDefaultPort = 7426;

struct Settings {
  bool terminals = false;
  std::optional<std::uint16_t> port;
  std::map<std::string, std::string> upstreams;
  static const json::Record<Settings>& json_record();
};

enum class Auth : std::uint8_t { XApiKey, Bearer, GoogKey, None };
std::string_view auth_word(Auth a);

struct GatewayPreset {
  std::string_view provider;  // empty for the servers on this machine
  std::string_view id;
  std::string_view label;
  std::string_view default_upstream;
  std::string_view base_suffix;
  std::string_view model_list_path;
  Auth auth = Auth::None;
  bool local = false;
};

// The seven presets, in table order.
std::span<const GatewayPreset> presets();
const GatewayPreset* find_preset(std::string_view id);
const GatewayPreset* preset_for_provider(std::string_view provider);
// "claude", "codex", "gemini" for the three providers with an adapter.
std::optional<std::string> first_adapter(std::string_view provider);

// gateway.json in the per-user configuration folder.
std::filesystem::path settings_path();
// Defaults when the file is missing; one that does not read is set aside
// as <name>.corrupt-<unix seconds> with a warning, and defaults follow.
Settings load_settings();
// Checks then writes the whole document (0600); the refusal sentence.
std::optional<std::string> save_settings(const Settings& s);
json::Value settings_value(const Settings& s);
std::string write_settings_json(const Settings& s);

// The checked address (trimmed, no trailing "/"), or none with the refusal
// sentence in *refusal.
std::optional<std::string> check_address(std::string_view address, std::string* refusal = nullptr);

// REZ_GATEWAY_PORT as a number, else the settings' port, else 7426.
std::uint16_t port();
// The number REZ_GATEWAY_PORT holds: trimmed, one leading "+", 0 to 65535.
std::optional<std::uint16_t> port_number(std::string_view text);

std::string upstream_of(const GatewayPreset& p);
// Whether an upstream address names this machine: its host is localhost,
// [::1] or an IPv4 address 127.x.x.x, with or without a port. An address
// with a user part ("http://127.0.0.1@elsewhere/") names the host after it,
// so it is not on this machine.
bool loopback_address(std::string_view address);
// An address's host and port as written, after its scheme and before its
// path: the host with an IPv6 address's brackets, the port's digits (empty
// when there is none). None when the authority holds a user part or its
// port is not one to five digits.
struct HostPort {
  std::string_view host, port;
};
std::optional<HostPort> address_host_port(std::string_view address);
// (preset, path to forward), or none.
std::optional<std::pair<const GatewayPreset*, std::string>> route_request_path(std::string_view path);

// The listener's address ("127.0.0.1:7426"), while it listens. Setting it
// installs the gateway's "builtin" route for ACP and side calls; clearing it
// removes the route.
std::optional<std::string> listening_address();
void set_listening_address(std::optional<std::string> address);
// A preset's base address on the gateway listening at `address`:
// "http://" + address + "/" + its id + its version suffix.
std::string base_url(std::string_view address, const GatewayPreset& p);

// The active choice for model calls: the provider registry's resolution of
// the AI gateway kind, which the composition installs; until it does,
// providers.json's active.ai_gateway, else "direct".
std::string active_gateway();
void set_active_gateway_source(std::function<std::string()> source);
// A provider's vault key state: "set", "placeholder" or "missing".
std::string key_state(std::string_view provider);
// Where key states come from instead of the vault (a command-line check of
// the seat environment); an empty function restores the vault.
void set_key_states(std::function<std::string(std::string_view provider)> source);

json::Value status_json();

struct SeatGatewayEnv {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> notes;
};
// live_seat: whether a live seat of that name exists now.
SeatGatewayEnv seat_env(std::string_view agent, const std::optional<std::string>& project,
                        const std::function<bool(std::string_view)>& live_seat);

// One call that reached the gateway past its route, as its call log keeps
// it: metadata only, never a body, a token or a key.
struct GatewayCall {
  std::string id;
  std::string at;
  std::optional<std::string> token, subject, kind, provider;
  std::string method, path;
  std::uint16_t status = 0;
  std::uint64_t ms = 0;
  bool stream = false;
  std::optional<std::string> model;
  std::uint64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  std::optional<double> costUsd;
  bool metered = false;
  std::optional<std::string> error;
  std::uint64_t bytes = 0;
  static const json::Record<GatewayCall>& json_record();
};
inline constexpr std::size_t kCallLogSize = 500;
// "gwr_" and 12 hex digits.
std::string new_request_id();
void log_call(GatewayCall call);
// The newest n calls, newest first.
std::vector<GatewayCall> recent_requests(std::size_t n);

struct AcpOptions {
  std::optional<std::string> adapter, session, project, orchestration, node;
  // The service's own call: the route carries the service credential.
  bool service = false;
};
std::string acp_token(std::string_view provider, const AcpOptions& options = {});
// An ACP session's route through this gateway while it is the active one
// and listening: its address for the provider and a token of the session's
// own as the key; none otherwise.
std::optional<json::Value> acp_route(std::string_view provider, const AcpOptions& options);

}  // namespace rez::ai_gateway

// The gateway as the route named "builtin" that ACP and side calls take.
namespace rez::ai_gateway::builtin_route {

// Where a keyed provider's calls go on the gateway while it listens: label
// "REZ's gateway on <address>", the preset's base address, kind "builtin".
// None while it does not listen, and for a key no keyed preset has exactly
// (the servers on this machine have none).
std::optional<acp_gateway::RouteEndpoint> endpoint(std::string_view provider);
// "listening on <host:port> (loopback only)", or "not listening".
std::string status();

}  // namespace rez::ai_gateway::builtin_route
