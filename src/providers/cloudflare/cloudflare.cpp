/*
 * Looks up each Cloudflare setting by name and joins the token and the account id into the
 * credentials other code asks for. Nothing is kept here between calls.
 */
#include "providers/cloudflare/cloudflare.hpp"

#include "ai/acp_gateway/keys.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::cloudflare {

std::optional<CredentialValue> credential_value(const char* name) {
  if (auto v = acp_gateway::env_nonempty(name)) return CredentialValue{std::move(*v), true};
  // Reached also when the variable is set but blank, so a blank variable does not hide the vault's
  // entry.
  if (auto v = vault::setting_value("cloudflare", name)) return CredentialValue{std::move(*v), false};
  return std::nullopt;
}

std::optional<std::string> setting(const char* name) {
  auto v = credential_value(name);
  if (!v) return std::nullopt;
  return std::move(v->value);
}

std::optional<Credentials> credentials() {
  auto token = credential_value("CLOUDFLARE_API_TOKEN");
  auto account = credential_value("CLOUDFLARE_ACCOUNT_ID");
  if (!token || !account) return std::nullopt;
  // A mixed pair, say the token from the vault and the account id from the environment, is
  // reported as vault.
  const bool env = token->from_env && account->from_env;
  return Credentials{std::move(token->value), std::move(account->value), env ? "env" : "vault"};
}

Result<Credentials> require_credentials() {
  if (auto c = credentials()) return std::move(*c);
  return fail(
      "Rez holds no Cloudflare credentials: file CLOUDFLARE_API_TOKEN (a token that may read Workers observability) "
      "and CLOUDFLARE_ACCOUNT_ID in the vault, service cloudflare");
}

}  // namespace rez::cloudflare
