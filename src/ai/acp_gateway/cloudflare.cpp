#include "ai/acp_gateway/cloudflare.hpp"

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::acp_gateway {

namespace {

constexpr std::size_t kMetadataChars = 120;
constexpr std::size_t kMetadataMost = 5;

std::optional<std::string> cloudflare_value(const char* name, bool vault_too) {
  if (auto v = env_nonempty(name)) return v;
  if (!vault_too) return std::nullopt;
  return vault::setting_value("cloudflare", name);
}

}  // namespace

GatewaySettings cloudflare_settings() {
  const bool vault_too = env::raw("REZ_AI_IGNORE_VAULT") != std::optional<std::string>("1");
  GatewaySettings s;
  s.base = env_nonempty("REZ_AI_GATEWAY_BASE").value_or(std::string(kCloudflareGatewayBase));
  s.account_id = cloudflare_value("CLOUDFLARE_ACCOUNT_ID", vault_too);
  s.token = cloudflare_value("CF_AIG_TOKEN", vault_too);
  return s;
}

std::string gateway_metadata(const GatewayCallInfo& info, std::optional<std::string_view> app) {
  json::Object o;
  o.push_back("app", std::string(app.value_or(kDefaultApp)));
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"project", &info.project}, {"orchestration", &info.orchestration}, {"node", &info.node}, {"session", &info.session}};
  for (const auto& [name, value] : fields) {
    if (!*value || (*value)->empty() || o.size() >= kMetadataMost) continue;
    const std::string whole = text::lossy_utf8(**value);
    o.push_back(name, std::string(text::truncate_chars(whole, kMetadataChars)));
  }
  return json::write(json::Value(std::move(o)));
}

std::optional<GatewayRoute> CloudflareGateway::route(const ProviderPreset& p, const GatewayCallInfo& info,
                                                     std::optional<std::string_view> app) const {
  if (!s_.account_id) return std::nullopt;
  GatewayRoute r;
  if (s_.token) r.headers.emplace_back("cf-aig-authorization", "Bearer " + *s_.token);
  r.headers.emplace_back("cf-aig-metadata", gateway_metadata(info, app));
  r.label = "Cloudflare AI Gateway " + std::string(kCloudflareGateway);
  std::string base = s_.base;
  while (base.ends_with("/")) base.pop_back();
  r.url = base + "/" + *s_.account_id + "/" + std::string(kCloudflareGateway) + "/" + std::string(p.gateway_slug);
  r.provider = "cloudflare";
  return r;
}

std::string CloudflareGateway::status() const {
  if (!s_.account_id) return "not connected: no Cloudflare account (cloudflare/CLOUDFLARE_ACCOUNT_ID)";
  if (!s_.token)
    return "connected: " + std::string(kCloudflareGateway) +
           ", without a gateway token (cloudflare/CF_AIG_TOKEN): the gateway must accept unauthenticated calls";
  return "connected: " + std::string(kCloudflareGateway) + ", with its gateway token";
}

Result<json::Value, KeyFailure> CloudflareGateway::store_provider_key(const std::string&, const std::string&) const {
  return std::unexpected(KeyFailure{
      412, "The Cloudflare Secrets Store is not configured: keys of your own stay in the vault (Settings > API keys) "
           "until this workbench reaches the account's Secrets Store"});
}

std::optional<std::string> gateway_base_refusal(const GatewaySettings& s) {
  if (s.base.starts_with("https://")) return std::nullopt;
  if (s.base.starts_with("http://") && daemon::is_loopback_url(s.base)) return std::nullopt;
  return "REZ_AI_GATEWAY_BASE is neither https:// nor http:// to this machine, so no key or gateway token is sent "
         "through it; change or unset it";
}

}  // namespace rez::acp_gateway
