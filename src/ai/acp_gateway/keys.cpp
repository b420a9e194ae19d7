#include "ai/acp_gateway/keys.hpp"
#include "ai/acp_gateway/route_slot.hpp"
#include "ai/acp_gateway/route_for.hpp"

#include <algorithm>
#include <chrono>

#include "base/env/env.hpp"
#include "secrets/vault/vault.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "service/known_values/known_values.hpp"
#include "service/daemon/http_client.hpp"
#include "service/logs/logs.hpp"

namespace rez::acp_gateway {

namespace {

void acp_log(const std::string& message) { logs::write_entry(logs::Level::Info, "acp", "acp", message); }

bool acp_loopback_host(std::string_view hostport) {
  std::string_view host = hostport;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    return host == "::1";
  }
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

// A base setting: scheme, host and port only; https anywhere, http only to
// this machine.
std::string acp_base_name(const ProviderPreset& p) {
  std::string name = "REZ_ACP_";
  for (char c : p.id) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + "_BASE";
}

std::optional<std::string> acp_base_setting(const ProviderPreset& p) {
  auto v = env_nonempty(acp_base_name(p).c_str());
  if (!v) return std::nullopt;
  std::string base = *v;
  while (base.ends_with("/")) base.pop_back();
  std::string_view rest;
  if (base.starts_with("https://"))
    rest = std::string_view(base).substr(8);
  else if (base.starts_with("http://") && acp_loopback_host(std::string_view(base).substr(7)))
    rest = std::string_view(base).substr(7);
  else
    return std::nullopt;
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  return base;
}

}  // namespace

const std::vector<ProviderPreset>& providers() {
  static const std::vector<ProviderPreset> t = {
      {"anthropic", "Anthropic", "anthropic", "https://api.anthropic.com", "", {"claude"}},
      {"openai", "OpenAI", "openai", "https://api.openai.com", "/v1", {"codex"}},
      {"google", "Google AI Studio", "google-ai-studio", "https://generativelanguage.googleapis.com", "", {"gemini"}},
      {"openrouter", "OpenRouter", "openrouter", "https://openrouter.ai", "/api/v1", {}},
      {"groq", "Groq", "groq", "https://api.groq.com", "/openai/v1", {}},
  };
  return t;
}

const ProviderPreset* provider_preset(std::string_view id) {
  for (const auto& p : providers())
    if (p.id == id) return &p;
  return nullptr;
}

std::optional<std::string> base_setting_refusal(const ProviderPreset& p) {
  const std::string name = acp_base_name(p);
  if (!env_nonempty(name.c_str()) || acp_base_setting(p)) return std::nullopt;
  return name + " is not https://host[:port], nor http:// to this machine (127.0.0.1, ::1 or localhost), so the " +
         std::string(p.label) + " key is not sent there; change or unset it";
}

std::string api_base(const ProviderPreset& p) {
  return acp_base_setting(p).value_or(std::string(p.default_host)) + std::string(p.path);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env::raw(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

KeyChoice key_state(const ProviderPreset& p) {
  auto listed = vault::list_entries(std::nullopt);
  std::optional<vault::VaultEntry> best;
  auto placeholder = [](const vault::VaultEntry& e) {
    return std::find(e.tags.begin(), e.tags.end(), "placeholder") != e.tags.end();
  };
  auto rank = [&](const vault::VaultEntry& e) {
    return std::make_tuple(!placeholder(e), e.updated_at, e.service == "acp", e.id);
  };
  if (listed)
    for (auto& e : *listed) {
      if (!text::ascii_iequals(e.service, "acp") || !text::ascii_iequals(e.name, p.id)) continue;
      if (!best || !(rank(e) < rank(*best))) best = e;
    }
  if (!best) return {std::nullopt, "missing"};
  const bool ph = placeholder(*best);
  return {std::move(best), ph ? "placeholder" : "set"};
}

json::Value keys_report() {
  json::Array list;
  for (const auto& p : providers()) {
    const KeyChoice c = key_state(p);
    json::Object o;
    o.push_back("provider", std::string(p.id));
    o.push_back("label", std::string(p.label));
    json::Array adapters;
    for (auto a : p.adapters) adapters.push_back(json::Value(std::string(a)));
    o.push_back("adapters", json::Value(std::move(adapters)));
    o.push_back("state", c.state);
    o.push_back("vault", c.entry ? c.entry->service + "/" + c.entry->name : "acp/" + std::string(p.id));
    o.push_back("vaultId", c.entry ? json::Value(c.entry->id) : json::Value(nullptr));
    o.push_back("updatedAt", c.entry ? json::Value(c.entry->updated_at) : json::Value(nullptr));
    list.push_back(json::Value(std::move(o)));
  }
  json::Object gateway;
  const std::string active = gateway_choice();
  gateway.push_back("active", active);
  gateway.push_back("label", active == "builtin"    ? std::string("REZ's gateway")
                             : active == "direct" ? std::string("each provider directly, on the key in the vault (no gateway is used)")
                                                  : "Cloudflare AI Gateway " + std::string(kCloudflareGateway));
  gateway.push_back("cloudflare", CloudflareGateway::load().status());
  gateway.push_back("builtin", builtin_status());
  json::Object out;
  out.push_back("providers", json::Value(std::move(list)));
  out.push_back("gateway", json::Value(std::move(gateway)));
  return json::Value(std::move(out));
}

std::optional<std::string> key_problem(std::string_view v) {
  bool space = false;
  for (char c : v)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') space = true;
  if (v.size() < 12 || v.size() > 512 || space || text::trim(v).size() != v.size())
    return std::string("that does not look like an API key (12 to 512 characters, no spaces)");
  if (text::ascii_lower(v.substr(0, 10)) == "sk-ant-oat")
    return std::string("that is a Claude subscription token (claude setup-token), not an API key: ACP runs on API keys only");
  return std::nullopt;
}

Result<json::Value, KeyFailure> store_key(const ProviderPreset& p, const std::string& key) {
  auto stored = vault::store_entry("acp", std::string(p.id), key, std::nullopt, {"acp", "api-key", "50.72"});
  if (!stored)
    return std::unexpected(KeyFailure{vault::error_status(stored.error().message),
                                      known_values::redact_known_values(stored.error().message)});
  acp_log("the " + std::string(p.label) + " API key was set (vault acp/" + std::string(p.id) + ")");
  json::Object o;
  o.push_back("provider", std::string(p.id));
  o.push_back("state", "set");
  o.push_back("vaultId", stored->id);
  o.push_back("updatedAt", stored->updated_at);
  return json::Value(std::move(o));
}

Result<json::Value, KeyFailure> remove_key(const ProviderPreset& p) {
  const KeyChoice before = key_state(p);
  std::optional<std::string> removed;
  if (before.entry) {
    if (auto failed = vault::remove_entry(*before.entry)) {
      const unsigned status = vault::error_status(*failed);
      return std::unexpected(KeyFailure{status == 400 ? 500 : status, *failed});
    }
    removed = before.entry->service + "/" + before.entry->name;
    acp_log("the " + std::string(p.label) + " API key was removed (vault " + *removed + ")");
  }
  const KeyChoice now = key_state(p);
  json::Object o;
  o.push_back("provider", std::string(p.id));
  o.push_back("state", now.state);
  o.push_back("removed", removed ? json::Value(*removed) : json::Value(nullptr));
  o.push_back("vault", now.entry ? json::Value(now.entry->service + "/" + now.entry->name) : json::Value(nullptr));
  return json::Value(std::move(o));
}

std::vector<std::string> model_names(const json::Value& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  const json::Value* list = answer.find("data");
  if (!list) list = answer.find("models");
  if (!list || !list->is_array()) return out;
  const auto& a = list->as_array();
  for (std::size_t i = 0; i < a.size() && i < 20; ++i) {
    const json::Value& e = a[i];
    if (!e.is_object()) continue;
    const json::Value* id = e.find("id");
    const json::Value* pick = id ? id : e.find("name");
    if (!pick || !pick->is_string()) continue;
    std::string name = pick->as_string();
    while (name.starts_with("models/")) name = name.substr(7);
    out.push_back(std::move(name));
  }
  return out;
}

json::Value key_test_account(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const char* name : {"anthropic-organization-id", "openai-organization"})
    for (const auto& [k, v] : headers) {
      if (k != name || v.empty()) continue;
      if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7E; })) return json::Value(v);
    }
  return json::Value(nullptr);
}

Result<json::Value, KeyFailure> test_key(const ProviderPreset& p) {
  const KeyChoice c = key_state(p);
  if (!c.entry)
    return std::unexpected(KeyFailure{412, "no " + std::string(p.label) + " API key: add one in Settings > API keys (vault acp/" +
                                               std::string(p.id) + ")"});
  auto key = vault::reveal_value(*c.entry);
  if (!key) return std::unexpected(KeyFailure{412, key.error().message});
  if (c.state == "placeholder" || key->size() < 12)
    return std::unexpected(KeyFailure{412, "replace the placeholder key: vault acp/" + std::string(p.id) + " still holds it"});
  const std::string via = std::string(p.label) + " directly (no gateway connected)";
  if (auto refused = base_setting_refusal(p)) return std::unexpected(KeyFailure{400, std::move(*refused)});
  std::string base = api_base(p);
  while (base.ends_with("/")) base.pop_back();
  daemon::HttpExchange x;
  x.method = "GET";
  if (p.id == "google") {
    x.headers.emplace_back("x-goog-api-key", *key);
    x.url = base + "/v1beta/models?pageSize=20";
  } else if (p.id == "anthropic") {
    x.headers.emplace_back("x-api-key", *key);
    x.headers.emplace_back("anthropic-version", "2023-06-01");
    x.url = base + "/v1/models?limit=20";
  } else {
    x.headers.emplace_back("authorization", "Bearer " + *key);
    x.url = base + "/models";
  }
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(15), 4 << 20,
                                         base.starts_with("https://") ? std::optional<daemon::TlsSettings>(daemon::TlsSettings{})
                                                                      : std::nullopt);
  if (!client) return std::unexpected(KeyFailure{500, "the HTTP client could not be built"});
  const auto started = std::chrono::steady_clock::now();
  auto answer = client->send(x);
  if (!answer)
    return std::unexpected(
        KeyFailure{502, known_values::redact_known_values("could not reach " + via + ": " + answer.error().text)});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  acp_log("the " + std::string(p.label) + " key was tested through " + via + ": HTTP " + std::to_string(answer->status));
  const bool ok = answer->status >= 200 && answer->status <= 299;
  auto body = json::parse(answer->body);
  json::Object o;
  o.push_back("provider", std::string(p.id));
  o.push_back("ok", ok);
  o.push_back("status", static_cast<std::int64_t>(answer->status));
  o.push_back("gateway", "direct");
  o.push_back("via", via);
  o.push_back("account", key_test_account(answer->headers));
  json::Array models;
  if (body)
    for (auto& m : model_names(*body)) models.push_back(json::Value(std::move(m)));
  o.push_back("models", json::Value(std::move(models)));
  if (ok) {
    o.push_back("error", json::Value(nullptr));
  } else {
    std::string err = "HTTP " + std::to_string(answer->status);
    if (body)
      if (const json::Value* e = body->find("error"); e && e->is_object())
        if (const json::Value* m = e->find("message"); m && m->is_string()) err = m->as_string();
    o.push_back("error", known_values::redact_known_values(err));
  }
  o.push_back("ms", static_cast<std::int64_t>(ms));
  return json::Value(std::move(o));
}

}  // namespace rez::acp_gateway
