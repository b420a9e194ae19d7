#pragma once
// The connections of the artifacts host and the Git server: where each is
// found (the vault entries the connection routes keep, the environment, the
// Cloudflare account's saved credentials, a valid wrangler login), saving
// one after it was tried and removing it. Every call blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/artifacts_host/client.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/hosting/hosting.hpp"

namespace rez::repos {

// PUT /api/repos/:provider/connection's body: apiToken and accountId for
// the artifacts host, url and token for the Git server.
struct ConnectionBody {
  std::optional<std::string> api_token;
  std::optional<std::string> account_id;
  std::optional<std::string> url;
  std::optional<std::string> token;
  static const json::Record<ConnectionBody>& json_record();
};

// A server address as it is kept: trimmed, without trailing '/' nor a
// closing "/api/v1"; "the address must start with http:// or https://",
// "the address must be a plain http(s)://host[:port] with no spaces or
// credentials in it".
Result<std::string> normalize_server_address(std::string_view text);

// The double-quoted value of `key = "..."` on the first line that has one.
std::optional<std::string> toml_string_value(std::string_view text, std::string_view key);
// WRANGLER_HOME/config/default.toml alone when set, else .wrangler/config/
// default.toml under XDG_CONFIG_HOME, ~/.config and ~/Library/Preferences.
std::vector<std::filesystem::path> wrangler_config_candidates();
// Any candidate holds an oauth_token line, expired or not.
bool wrangler_signed_in();
// The first candidate with a non-blank oauth_token decides: its token while
// its expiration_time is more than 30 s after `now` (Unix seconds).
std::optional<std::string> wrangler_token(std::int64_t now);

// The artifacts host's credential in its order: the token saved here, the
// environment's, the Cloudflare account's saved one, a valid wrangler login;
// the account id saved here, the environment's, the Cloudflare account's.
std::optional<artifacts_host::Credentials> find_artifacts_credentials();
// Hands the two lookups to the hosts' clients (their 20 s caches).
void install_connection_sources();

// Tried, then kept in the vault: the provider's status record after.
std::expected<json::Value, hosting::Error> save_connection(hosting::Provider p, const ConnectionBody& body);
// {removed, stillConnectedVia}.
std::expected<json::Value, hosting::Error> remove_connection(hosting::Provider p);

}  // namespace rez::repos
