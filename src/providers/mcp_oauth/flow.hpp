#pragma once
// The sign-in's working parts: the stand-in server a test rig names, a
// connection's endpoints and server addresses, the PKCE start and the
// sign-ins waiting for their callback, the token requests, the access
// tokens held in memory, and the vault entries of client secrets and
// refresh tokens. Tokens and secrets never reach a log or a file here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/providers.hpp"

namespace rez::mcp_oauth {

// REZ_MCP_OAUTH_STANDIN when it is a plain-http address on this machine
// (127.0.0.1, localhost, [::1]), trailing '/' removed; else none.
std::optional<std::string> stand_in_base();

struct ProviderEndpoints {
  std::string authorize, token;
  std::optional<std::string> revoke;
};
ProviderEndpoints endpoints(const McpOauthProvider& provider, const Connection& c);
std::string server_url(const McpOauthProvider& provider, const McpOauthProduct& product, const Connection& c);

// The cache key of an access token and the scopes a refresh names: one key
// per provider, except a provider whose tokens are per resource.
struct TokenKey {
  std::string key;
  std::vector<std::string> scopes;
};
TokenKey token_key(const McpOauthProvider& provider, std::optional<std::string_view> product, const Connection& c);

using Form = std::vector<std::pair<std::string, std::string>>;
Form client_form(const Connection& c, const std::optional<std::string>& secret);
std::string form_text(const Form& form);

// The account an ID token names (email, preferred_username, upn); its
// signature is not looked at: it came straight from the token endpoint.
std::optional<std::string> identity_from_id_token(std::string_view id_token);

// Base64url without padding, and of a SHA-256 digest.
std::string base64url(std::string_view bytes);
std::string s256(std::string_view text);

// A started sign-in.
struct SignInStart {
  std::string url, state;
  std::vector<std::string> scopes;
};
struct PendingSignIn {
  std::string provider, verifier, redirect_uri;
  std::chrono::steady_clock::time_point started;
};
// Failures are sentences for the person; `random_failed` when the system's
// random source gave nothing (the request fails, never the service).
struct StartFailure {
  std::string sentence;
  bool random_failed = false;
};
inline constexpr std::string_view kRandomFailed = "mcp-oauth: the OS random source failed";
Result<SignInStart, StartFailure> begin_sign_in(std::string_view provider_id, const std::string& redirect_uri);
// Removes the sign-in of `state` (no sweep); whether there was one.
bool take_pending(const std::string& state);
// Sweeps sign-ins 600 s old or older, then removes and gives the one of `state`.
std::optional<PendingSignIn> claim_pending(const std::string& state);
// Test hook: the sign-in of `state` as if it had started `age` ago.
void age_pending_for_test(const std::string& state, std::chrono::seconds age);

// The token endpoint's answer.
struct TokenAnswer {
  std::optional<std::string> access_token, refresh_token, id_token, scope, error, error_description;
  std::optional<std::uint64_t> expires_in;
};
struct TokenFailure {
  std::string sentence;
  bool transient = true;  // false: the provider refused the grant itself
};
// POSTs the form (blocks; run it off the request's thread).
Result<TokenAnswer, TokenFailure> token_request(const std::string& token_url, const Form& form);

// POSTs token=<refresh token> to a revoke endpoint: the answer's status, or
// why it could not be sent.
Result<long> revoke_token(const std::string& revoke_url, const std::string& refresh_token);

// Access tokens in memory, by token key.
std::optional<std::string> cached_access_token(const std::string& key);
void store_access_token(const std::string& key, std::string token, std::optional<std::uint64_t> expires_in);
// Every key equal to the provider id or beginning with it and '|'.
void forget_access_tokens(std::string_view provider_id);

// The vault entries of a connection (service "mcp-oauth", named
// "<provider>-client-secret" and "<provider>-refresh-token").
enum class SecretKind : std::uint8_t { ClientSecret, RefreshToken };
inline constexpr std::string_view kVaultService = "mcp-oauth";
Status secret_put(std::string_view provider, SecretKind kind, const std::string& value);
Result<std::optional<std::string>> secret_get(std::string_view provider, SecretKind kind);
Status secret_delete(std::string_view provider, SecretKind kind);
bool secret_has(std::string_view provider, SecretKind kind);

}  // namespace rez::mcp_oauth
