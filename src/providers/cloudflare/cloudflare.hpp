#pragma once
// The Cloudflare credentials the service acts with: each setting from the
// environment, else the vault's entry of service "cloudflare".
#include <optional>
#include <string>

#include "base/result/result.hpp"

namespace rez::cloudflare {

// The setting trimmed: the environment variable when it holds text, else
// the vault's "cloudflare" entry of that name; none when neither has one.
std::optional<std::string> setting(const char* name);

struct CredentialValue {
  std::string value;
  bool from_env = false;
};
// The same, saying where the value came from.
std::optional<CredentialValue> credential_value(const char* name);

struct Credentials {
  std::string api_token;   // CLOUDFLARE_API_TOKEN
  std::string account_id;  // CLOUDFLARE_ACCOUNT_ID
  // "env" when both came from the environment, else "vault".
  std::string source = "vault";
};
// Both, or none when either is missing.
std::optional<Credentials> credentials();
// Both, or the sentence saying where to file them.
Result<Credentials> require_credentials();

}  // namespace rez::cloudflare
