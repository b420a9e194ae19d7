#include "providers/cloudflare/cloudflare.hpp"

#include "ai/acp_gateway/keys.hpp"
#include "base/text/text.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::cloudflare {

std::optional<std::string> setting(const char* name) {
  if (auto v = acp_gateway::env_nonempty(name)) return v;
  auto entry = vault::find_entry("cloudflare", name, std::nullopt);
  if (!entry) return std::nullopt;
  auto value = vault::reveal_value(*entry);
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return std::string(text::trim(*value));
}

std::optional<Credentials> credentials() {
  auto token = setting("CLOUDFLARE_API_TOKEN");
  auto account = setting("CLOUDFLARE_ACCOUNT_ID");
  if (!token || !account) return std::nullopt;
  return Credentials{std::move(*token), std::move(*account)};
}

}  // namespace rez::cloudflare
