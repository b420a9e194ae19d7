#include "ai/ai_service/byok.hpp"

#include <array>
#include <chrono>

#include "ai/acp_gateway/keys.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "providers/cloudflare/cloudflare.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::ai_service {

const json::Record<ByokBody>& ByokBody::json_record() {
  static const auto r = json::record<ByokBody>("ByokBody", json::field("vaultId", &ByokBody::vault_id));
  return r;
}

namespace {

constexpr std::array<std::string_view, 5> kGatewayProviders = {"anthropic", "openai", "google-ai-studio", "groq", "xai"};

std::string byok_secret_name(std::string_view provider) {
  return std::string(kGatewayId) + "_" + std::string(provider) + "_default";
}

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

// A Cloudflare setting: the environment, else the vault's "cloudflare" entry.
std::optional<std::string> cloudflare_setting(const char* name) { return cloudflare::setting(name); }

AiAnswer byok_stored(json::Object o, const json::Value& secret) {
  o.push_back("secret", secret);
  return AiAnswer{200, json::Value(std::move(o)), false};
}

}  // namespace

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

AiAnswer store_provider_key(const std::string& name, const std::string& value) {
  const auto token = cloudflare_setting("CLOUDFLARE_API_TOKEN");
  const auto account = cloudflare_setting("CLOUDFLARE_ACCOUNT_ID");
  if (!token || !account)
    return precondition("no Cloudflare credentials (cloudflare/CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID)",
                        "Add them in Settings → Secrets (vault, service \"cloudflare\"). Nothing was sent.");
  const auto store = cloudflare_setting("CLOUDFLARE_SECRETS_STORE_ID");
  if (!store)
    return precondition("no Cloudflare Secrets Store id (cloudflare/CLOUDFLARE_SECRETS_STORE_ID)",
                        "Add the id of the account's Secrets Store in Settings → Secrets. Nothing was sent.");
  std::string base = env::raw("REZ_CLOUDFLARE_API_BASE").value_or("https://api.cloudflare.com/client/v4");
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = base + "/accounts/" + path_segment(*account) + "/secrets_store/stores/" + path_segment(*store) + "/secrets";
  x.headers.emplace_back("Authorization", "Bearer " + *token);
  x.headers.emplace_back("Content-Type", "application/json");
  json::Object secret;
  secret.push_back("name", name);
  secret.push_back("value", value);
  secret.push_back("scopes", json::Value(json::Array{json::Value("ai_gateway")}));
  secret.push_back("comment", "provider key for " + std::string(kGatewayId) + ", from Rez's vault");
  x.body = json::write(json::Value(json::Array{json::Value(std::move(secret))}));
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(15), std::size_t{4} << 20,
                                         daemon::TlsSettings{});
  if (!client) return error_answer(500, "the HTTP client could not be built");
  auto answer = client->environment_proxy().send(x);
  if (!answer) return error_answer(502, "could not reach Cloudflare: " + answer.error().text);
  auto parsed = json::parse(answer->body);
  const json::Value body = parsed ? *parsed : json::Value(nullptr);
  if (answer->status < 200 || answer->status > 299) {
    std::string why = "HTTP " + std::to_string(answer->status);
    if (const json::Value* errors = body.find("errors"); errors && errors->get_array() && !errors->get_array()->empty())
      if (const json::Value* m = (*errors->get_array())[0].find("message"); m && m->get_string()) why = *m->get_string();
    return error_answer(static_cast<std::uint16_t>(answer->status), "Cloudflare refused the secret: " + why);
  }
  // The description of what was stored, never its value.
  json::Object out;
  const json::Value* result = body.find("result");
  if (result && result->get_array() && !result->get_array()->empty()) result = &(*result->get_array())[0];
  for (const char* k : {"id", "name", "comment", "created_at"}) {
    const json::Value* v = result ? result->find(k) : nullptr;
    out.push_back(k, v ? *v : json::Value(nullptr));
  }
  return AiAnswer{200, json::Value(std::move(out)), false};
}

AiAnswer store_gateway_key(const std::string& provider, const ByokBody& body) {
  bool known = false;
  std::string list;
  for (auto p : kGatewayProviders) {
    known = known || p == provider;
    if (!list.empty()) list += ", ";
    list += p;
  }
  if (!known) return error_answer(400, "unknown provider '" + provider + "' — known providers are " + list);
  if (auto refused = require_cloudflare_gateway()) return *refused;
  auto value = byok_reveal(body.vault_id);
  if (!value) return value.error();
  const std::string name = byok_secret_name(provider);
  AiAnswer stored = store_provider_key(name, *value);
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
  if (key.state == "placeholder")
    return error_answer(412, "replace the placeholder key: vault acp/" + provider + " still holds it");
  if (auto refused = require_cloudflare_gateway()) return *refused;
  auto value = vault::reveal_value(*key.entry);
  if (!value) return error_answer(400, value.error().message);
  const std::string name = byok_secret_name(*slug);
  AiAnswer stored = store_provider_key(name, *value);
  if (stored.refusal || stored.status != 200) return stored;
  json::Object o;
  o.push_back("provider", *slug);
  o.push_back("acp", provider);
  o.push_back("name", name);
  return byok_stored(std::move(o), stored.body);
}

}  // namespace rez::ai_service
