#include "providers/cloudflare/cloudflare.hpp"

#include "ai/acp_gateway/keys.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::cloudflare {

std::optional<std::string> setting(const char* name) {
  if (auto v = acp_gateway::env_nonempty(name)) return v;
  return vault::setting_value("cloudflare", name);
}

std::optional<Credentials> credentials() {
  auto token = setting("CLOUDFLARE_API_TOKEN");
  auto account = setting("CLOUDFLARE_ACCOUNT_ID");
  if (!token || !account) return std::nullopt;
  return Credentials{std::move(*token), std::move(*account)};
}

}  // namespace rez::cloudflare
