#pragma once
// The provider registry: for eight kinds of outside plumbing, which built-in
// implementation the workbench uses — the person's pin in providers.json, or
// the automatic pick from what this machine has set up — and the health of
// every implementation. Nothing here reaches the network or fails.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::cloudflare {
class Client;
struct Credentials;
}  // namespace rez::cloudflare

namespace rez::providers {

enum class ProviderKind : std::uint8_t {
  AiGateway,
  Tunnel,
  EdgeProxy,
  WebhookInbox,
  McpFromApi,
  DevPortal,
  ObjectStore,
  Identity,
};
inline constexpr std::array<ProviderKind, 8> kKinds = {
    ProviderKind::AiGateway,  ProviderKind::Tunnel,    ProviderKind::EdgeProxy,   ProviderKind::WebhookInbox,
    ProviderKind::McpFromApi, ProviderKind::DevPortal, ProviderKind::ObjectStore, ProviderKind::Identity,
};

// The snake-case id ("ai_gateway", …), the label and the one-sentence summary.
std::string_view kind_name(ProviderKind k);
std::string_view kind_label(ProviderKind k);
std::string_view kind_summary(ProviderKind k);
// Surrounding white space dropped, ASCII capitals lowered, each "-" made
// "_", then an exact match of one of the eight names.
std::optional<ProviderKind> parse_kind(std::string_view text);
// The eight names in kind order joined by ", ".
std::string kind_names();

struct Implementation {
  std::string_view id;
  std::string_view label;
  std::string_view cost;
  bool builtin = false;
  std::string_view item;  // the plan item that builds it; empty when built
  std::string_view summary;
  bool planned() const { return !item.empty(); }
};

// The kind's rows in table order.
std::span<const Implementation> implementations(ProviderKind k);
// Exact, case-sensitive match of the id among the kind's rows.
const Implementation* lookup(ProviderKind k, std::string_view id);

// What decides which implementations are usable on this machine.
struct ProviderFacts {
  unsigned provider_keys = 0;  // model providers with a key set, of five
  bool cloudflare_credentials = false;
  bool cloudflare_account = false;
  bool ai_service_token = false;
  bool signed_in = false;
  bool gateway_listening = false;
};

// The hosted identity service's refusal of the stored sign-in (its HTTP
// status and how many times in a row), told by whoever signs in; none until
// it has refused twice in a row.
struct SessionRefusal {
  unsigned status = 0;
  unsigned count = 0;
};
void set_session_refusal_source(std::function<std::optional<SessionRefusal>()> source);

// The facts computed afresh, and the cached ones (reused while under two
// seconds old).
ProviderFacts compute_facts();
ProviderFacts status_facts();

using Choices = std::map<std::string, std::string, std::less<>>;
// providers.json's `active` read from the per-user configuration folder;
// anything unreadable or malformed gives no choices.
Choices read_choices();
// The cached choices (under two seconds old), else read_choices.
Choices choices();

struct Resolved {
  std::string id;
  bool automatic = true;
};
Resolved resolve(ProviderKind k, const ProviderFacts& facts, const Choices& choices);
// The implementation in effect for a kind, from the cached facts and choices.
std::string load_registry(ProviderKind k);

struct Health {
  std::string_view state;  // "ready", "needs_setup", "not_connected", "planned"
  std::string detail;
};
Health health(ProviderKind k, const Implementation& row, const ProviderFacts& facts);

json::Value implementation_view(ProviderKind k, const Implementation& row, const ProviderFacts& facts,
                                std::string_view active_id);
json::Value kind_view(ProviderKind k, const ProviderFacts& facts, const Choices& choices);
// {profile, kinds}: every kind from one snapshot of the facts and choices.
json::Value registry_view();

// Stores or clears the person's choice for one kind, or the sentence that
// refuses it. The document is read fresh, written whole, and the cached
// choices dropped.
std::optional<std::string> set_active(ProviderKind k, std::optional<std::string_view> id);

// Whether this install lets the person work without signing in
// (REZ_REQUIRE_SIGN_IN=1 or REZ_AUTH_OPTIONAL=0 says it does not).
bool sign_in_optional();

// The Cloudflare API client the object store is served through: when the
// object store resolves to "cloudflare" (the pin, or a connected account)
// and the account's token and id are found, else none. Decided on first use
// and kept for the life of the process: connecting another account, or
// pinning another store, takes effect after the service restarts.
std::shared_ptr<const cloudflare::Client> cloudflare_storage_backend();
// The decision itself; credentials is asked only when Cloudflare serves.
std::shared_ptr<const cloudflare::Client> make_cloudflare_storage_backend(
    const ProviderFacts& facts, const Choices& choices,
    const std::function<std::optional<cloudflare::Credentials>()>& credentials);

}  // namespace rez::providers
