#include "ai/ai_service/byok.hpp"

#include <array>
#include <chrono>

#include "ai/acp_gateway/keys.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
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
  std::string name(kGatewayId);
  name.append("_").append(provider).append("_default");
  return name;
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
std::optional<std::string> cloudflare_setting(const char* name) {
  if (auto v = acp_gateway::env_nonempty(name)) return v;
  return vault_value("cloudflare", name);
}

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

namespace {

// Cloudflare's own sentence for a failed call: the first error's message
// and code, else "Cloudflare request failed" and the HTTP status.
std::string cloudflare_error_sentence(const json::Value& body, long status) {
  std::string code = std::to_string(status), message = "Cloudflare request failed";
  if (const json::Value* errors = body.find("errors"); errors && errors->get_array() && !errors->get_array()->empty()) {
    const json::Value& first = (*errors->get_array())[0];
    if (const json::Value* c = first.find("code")) code = json::write(*c);
    if (const json::Value* m = first.find("message"); m && m->get_string()) message = *m->get_string();
  }
  return message + " (" + code + ")";
}

// One call to the Secrets Store: its JSON answer when it says "success"
// true, else the 502 refusal with the reason.
Result<json::Value, AiAnswer> secrets_store_call(daemon::HttpClient& client, daemon::HttpExchange x) {
  auto answer = client.environment_proxy().send(x);
  if (!answer) return std::unexpected(error_answer(502, "could not reach Cloudflare: " + answer.error().text));
  auto parsed = json::parse(answer->body);
  json::Value body = parsed ? std::move(*parsed) : json::Value(nullptr);
  const json::Value* ok = body.get_object() ? body.find("success") : nullptr;
  if (!ok || !ok->get_bool() || !*ok->get_bool())
    return std::unexpected(error_answer(502, cloudflare_error_sentence(body, answer->status)));
  return body;
}

}  // namespace

AiAnswer store_provider_key(const std::string& name, const std::string& value) {
  const auto token = cloudflare_setting("CLOUDFLARE_API_TOKEN");
  const auto account = cloudflare_setting("CLOUDFLARE_ACCOUNT_ID");
  if (!token || !account)
    return precondition("Cloudflare is not configured",
                        "Add CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID in Settings → Secrets (vault, service "
                        "\"cloudflare\"), or set them as environment variables for a headless seat.");
  const auto store = cloudflare_setting("CLOUDFLARE_SECRETS_STORE_ID");
  if (!store)
    return precondition("The Cloudflare Secrets Store is not configured",
                        "Add CLOUDFLARE_SECRETS_STORE_ID in Settings → Secrets (vault, service \"cloudflare\"), or "
                        "set it as an environment variable for a headless seat.");
  std::string base = "https://api.cloudflare.com/client/v4";
  if (auto given = env::raw("REZ_CLOUDFLARE_API_BASE"); given && !text::trim(*given).empty())
    base = std::string(text::trim(*given));
  while (base.ends_with('/')) base.pop_back();
  const std::string collection =
      base + "/accounts/" + path_segment(*account) + "/secrets_store/stores/" + path_segment(*store) + "/secrets";
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(15), std::size_t{4} << 20,
                                         daemon::TlsSettings{});
  if (!client) return error_answer(500, "the HTTP client could not be built");
  auto call = [&](std::string method, std::string url, std::optional<json::Value> body) {
    daemon::HttpExchange x;
    x.method = std::move(method);
    x.url = std::move(url);
    x.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) {
      x.headers.emplace_back("Content-Type", "application/json");
      x.body = json::write(*body);
    }
    return secrets_store_call(*client, std::move(x));
  };

  // A secret of that name already in the store is replaced, not made twice.
  auto found = call("GET", collection + "?search=" + text::percent_encode(name), std::nullopt);
  if (!found) return found.error();
  std::optional<std::string> existing;
  if (const json::Value* listed = found->find("result"); listed && listed->get_array())
    for (const json::Value& s : *listed->get_array()) {
      const json::Value* n = s.get_object() ? s.find("name") : nullptr;
      if (!n || !n->get_string() || *n->get_string() != name) continue;
      if (const json::Value* id = s.find("id"); id && id->get_string()) existing = *id->get_string();
      break;
    }

  const std::string comment = "mossgate-ai BYOK — " + name;
  json::Object secret;
  if (!existing) secret.push_back("name", name);
  secret.push_back("value", value);
  secret.push_back("scopes", json::Value(json::Array{json::Value("ai_gateway")}));
  secret.push_back("comment", comment);
  auto written = existing ? call("PATCH", collection + "/" + text::percent_encode(*existing), json::Value(std::move(secret)))
                          : call("POST", collection, json::Value(json::Array{json::Value(std::move(secret))}));
  if (!written) return written.error();

  // The description of what was stored, never its value.
  const json::Value null_value(nullptr);
  const json::Value* result = written->find("result");
  if (result && result->get_array()) result = result->get_array()->empty() ? &null_value : &(*result->get_array())[0];
  json::Object out;
  static constexpr std::pair<const char*, const char*> kMembers[] = {
      {"id", "id"}, {"name", "name"}, {"comment", "comment"}, {"created_at", "created"}};
  for (const auto& [key, from] : kMembers) {
    const json::Value* v = result && result->get_object() ? result->find(from) : nullptr;
    out.push_back(key, v ? *v : json::Value(nullptr));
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
