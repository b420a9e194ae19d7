/*
 * Copies a provider key from the local vault into the Cloudflare Secrets Store, under a name made
 * from the gateway id and the provider. One way in takes a vault entry's id, the other takes an
 * ACP provider whose key is already chosen. Both check the provider and the active gateway before
 * they reveal the key, then hand it to a process-wide callback that must be set first. The answer
 * carries the store's description of the secret, not the key.
 */
#include "ai/ai_service/byok.hpp"

#include <array>

#include "ai/acp_gateway/keys.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "base/json/record.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::ai_service {

const json::Record<ByokBody>& ByokBody::json_record() {
  static const auto r = json::record<ByokBody>("ByokBody", json::field("vaultId", &ByokBody::vault_id));
  return r;
}

namespace {

constexpr std::array<std::string_view, 5> kGatewayProviders = {"anthropic", "openai", "google-ai-studio", "groq", "xai"};

// For "groq" this gives "mossgate-gateway_groq_default". The name depends on the provider alone,
// so storing a second key for a provider uses the same name.
std::string byok_secret_name(std::string_view provider) {
  std::string name(kGatewayId);
  name.append("_").append(provider).append("_default");
  return name;
}

// A vault that cannot be listed gives none, just like an unknown id, so the caller reports both as
// a missing entry.
std::optional<vault::VaultEntry> byok_entry_by_id(const std::string& id) {
  auto listed = vault::list_entries(std::nullopt);
  if (!listed) return std::nullopt;
  for (auto& e : *listed)
    if (e.id == id) return e;
  return std::nullopt;
}

Result<std::string, AiAnswer> byok_reveal(const std::string& vault_id) {
  auto entry = byok_entry_by_id(vault_id);
  if (!entry) return std::unexpected(error_answer(400, "no vault entry '" + vault_id + "'"));
  auto value = vault::reveal_value(*entry);
  if (!value) return std::unexpected(error_answer(400, value.error().message));
  return std::move(*value);
}

AiAnswer byok_stored(json::Object o, const json::Value& secret) {
  o.push_back("secret", secret);
  return AiAnswer{200, json::Value(std::move(o)), false};
}

}  // namespace

// Only "google" changes its name. The list is narrower than kGatewayProviders: "groq" and "xai"
// have no ACP counterpart here.
std::optional<std::string> gateway_provider_slug(std::string_view acp_provider) {
  if (acp_provider == "anthropic" || acp_provider == "openai") return std::string(acp_provider);
  if (acp_provider == "google") return std::string("google-ai-studio");
  return std::nullopt;
}

std::optional<AiAnswer> require_cloudflare_gateway() {
  const std::string active = ai_gateway::active_gateway();
  if (active == "cloudflare") return std::nullopt;
  return precondition("The active AI gateway ('" + active + "') keeps no provider keys of its own",
                      "Choose the Cloudflare implementation in Settings → Providers to store a key in mossgate-gateway. "
                      "Nothing was sent.");
}

namespace {

// A function-local static is built on first use, so the callback can be set whatever the order of
// static initialisation.
SecretsStorePut& secrets_store() {
  static SecretsStorePut put;
  return put;
}

}  // namespace

void set_secrets_store(SecretsStorePut put) { secrets_store() = std::move(put); }

AiAnswer store_provider_key(const std::string& name, const std::string& value) {
  const SecretsStorePut& put = secrets_store();
  if (!put) return error_answer(500, "this program has no Cloudflare Secrets Store");
  return put(name, value);
}

AiAnswer store_gateway_key(const std::string& provider, const ByokBody& body) {
  bool known = false;
  std::string list;
  // One pass both checks the name and builds the list for the message, so the message follows the
  // array when a provider is added.
  for (auto p : kGatewayProviders) {
    known = known || p == provider;
    if (!list.empty()) list += ", ";
    list += p;
  }
  if (!known) return error_answer(400, "unknown provider '" + provider + "' — known providers are " + list);
  // Asked before the reveal, so a refused call does not read the key at all.
  if (auto refused = require_cloudflare_gateway()) return *refused;
  auto value = byok_reveal(body.vault_id);
  if (!value) return value.error();
  const std::string name = byok_secret_name(provider);
  AiAnswer stored = store_provider_key(name, *value);
  // Anything but a plain 200 goes back unchanged, even another 2xx status.
  if (stored.refusal || stored.status != 200) return stored;
  json::Object o;
  o.push_back("provider", provider);
  o.push_back("name", name);
  return byok_stored(std::move(o), stored.body);
}

AiAnswer store_acp_gateway_key(const std::string& provider) {
  const auto slug = gateway_provider_slug(provider);
  if (!slug) return error_answer(404, "no ACP provider '" + provider + "'; the providers are anthropic, openai, google");
  const acp_gateway::ProviderPreset* p = acp_gateway::provider_preset(provider);
  if (!p) return error_answer(404, "no ACP provider '" + provider + "'; the providers are anthropic, openai, google");
  const acp_gateway::KeyChoice key = acp_gateway::key_state(*p);
  if (!key.entry) return error_answer(412, "no ACP key acp/" + provider + " in the vault");
  // A placeholder entry does exist in the vault, so the check above lets it through; without this
  // one its text would be stored as the key.
  if (key.state == "placeholder")
    return error_answer(412, "replace the placeholder key: vault acp/" + provider + " still holds it");
  if (auto refused = require_cloudflare_gateway()) return *refused;
  auto value = vault::reveal_value(*key.entry);
  if (!value) return error_answer(400, value.error().message);
  const std::string name = byok_secret_name(*slug);
  AiAnswer stored = store_provider_key(name, *value);
  if (stored.refusal || stored.status != 200) return stored;
  // For "google" the answer holds provider "google-ai-studio", acp "google" and name
  // "mossgate-gateway_google-ai-studio_default".
  json::Object o;
  o.push_back("provider", *slug);
  o.push_back("acp", provider);
  o.push_back("name", name);
  return byok_stored(std::move(o), stored.body);
}

}  // namespace rez::ai_service
