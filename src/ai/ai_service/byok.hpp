#pragma once
// Bring your own key: a provider key of the vault copied into the Cloudflare
// AI gateway's Secrets Store, so the key never travels in a request to the
// service. Only while the Cloudflare gateway is the active one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_service/client.hpp"
#include "base/json/record_fwd.hpp"

namespace rez::ai_service {

struct ByokBody {
  std::string vault_id;
  static const json::Record<ByokBody>& json_record();
};

// "anthropic", "openai", "google" -> the gateway's own provider names.
std::optional<std::string> gateway_provider_slug(std::string_view acp_provider);
// None when the Cloudflare gateway is the active one, else its refusal.
std::optional<AiAnswer> require_cloudflare_gateway();
// The secret written (its description, never the value), or the refusal:
// through the account's Secrets Store the composition binds.
AiAnswer store_provider_key(const std::string& name, const std::string& value);
// The Secrets Store's one call (name, value) -> the stored secret's
// description or the refusal; bound once at start-up.
using SecretsStorePut = std::function<AiAnswer(const std::string& name, const std::string& value)>;
void set_secrets_store(SecretsStorePut put);

AiAnswer store_gateway_key(const std::string& provider, const ByokBody& body);
AiAnswer store_acp_gateway_key(const std::string& provider);

}  // namespace rez::ai_service
