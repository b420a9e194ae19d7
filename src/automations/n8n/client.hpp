#pragma once
// The n8n client: every conversation with the n8n automation engine goes
// through here. Its public REST API under /api/v1 (an API key), its internal
// REST API under /rest (a signed-in owner session), its MCP server at
// /mcp-server/http (a bearer token), and the engine's health. One blocking
// HTTP client per process (2 s to connect, 25 s for a whole request, no
// redirect followed); every failure is one of four kinds. Blocks the calling
// thread: run it on the blocking pool.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::n8n {

// The error of every n8n operation.
struct N8nError {
  enum class Kind : std::uint8_t {
    Unreachable,   // n8n did not answer at all (503)
    NotConnected,  // no credential for the step, or n8n refused it (412)
    BadStatus,     // n8n answered with a failure (404 kept, 4xx 400, else 502)
    Invalid,       // bad input or a local failure (400)
  };
  Kind kind = Kind::Invalid;
  std::string message;
  std::uint16_t status = 0;  // BadStatus only
  bool operator==(const N8nError&) const = default;

  static N8nError unreachable(std::string m) { return {Kind::Unreachable, std::move(m), 0}; }
  static N8nError not_connected(std::string m) { return {Kind::NotConnected, std::move(m), 0}; }
  static N8nError bad_status(std::string m, std::uint16_t s) { return {Kind::BadStatus, std::move(m), s}; }
  static N8nError invalid(std::string m) { return {Kind::Invalid, std::move(m), 0}; }
};

template <class T>
using N8nResult = Result<T, N8nError>;
using N8nStatus = Result<void, N8nError>;

inline std::unexpected<N8nError> n8n_fail(N8nError e) { return std::unexpected<N8nError>(std::move(e)); }

// The public API with one key.
struct N8nApiClient {
  std::string base;  // no trailing "/"
  std::string api_key;
};
inline N8nApiClient api_client(std::string base, std::string key) { return {std::move(base), std::move(key)}; }

// A signed-in owner: the cookie pair as n8n set it ("n8n-auth=<value>") and
// the browser id it was signed in with (32 lower-case hex digits).
struct N8nOwnerSession {
  std::string base;
  std::string cookie;
  std::string browser_id;
};

// One raw answer.
struct N8nAnswer {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> auth_cookie;
};

// What the n8n code needs of the vault entries of service "n8n" (api_key,
// agent_api_key, mcp_token, owner_email, owner_password, encryption_key,
// url). One instance per process reads the vault (vault_secrets()); tests
// hand in one of their own.
class N8nSecrets {
 public:
  virtual ~N8nSecrets() = default;
  // The value (an environment override first), none when not held.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Writes the entry (global scope); the vault's sentence on failure.
  virtual Status put(std::string_view name, std::string_view value) const = 0;
  // Entry name → vault entry id, for every entry of the service.
  virtual std::map<std::string, std::string> entry_ids() const = 0;
  // Drops whatever it caches.
  virtual void forget_cached() const = 0;
};

// ---- addresses
std::string without_trailing_slashes(std::string s);
// The process-wide address the vault's `url` entry gave (none: unset).
void set_url_override(std::optional<std::string> url);
std::optional<std::string> url_override();
// REZ_N8N_URL when set, else the override, else the managed engine's
// http://127.0.0.1:5678; every trailing "/" removed.
std::string base_url();
// Whether a URL's host is this machine: localhost, 127.x.y.z, ::1 / [::1].
bool is_local_url(std::string_view url);

// ---- sending
// One request: method, URL, headers in order, an optional JSON body. 3xx
// answers are answers (never followed); a transport failure is Unreachable.
// Plain http is refused unless the host is this machine. n8n's own routes
// get 2 s to connect and 25 s in all; a production webhook 3 s and 30 s.
enum class Pace { Api, Webhook };
N8nResult<N8nAnswer> send_request(std::string_view method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::optional<json::Value>& body, Pace pace = Pace::Api);
// The message of a failed answer: the body's `message`, else its `error`
// (strings), else the body's first 200 characters.
std::string failure_message(std::string_view body);
// The value at a JSON pointer ("/a/0/b": members, array positions), else null.
const json::Value* at_pointer(const json::Value& v, std::string_view pointer);
// An object's `data` member taken out; anything else unchanged.
json::Value unwrap_data(json::Value v);
// One call of the public API: base + "/api/v1" + path (with its query).
N8nResult<json::Value> public_request(const N8nApiClient& c, std::string_view method, std::string_view path,
                                      const std::optional<json::Value>& body = std::nullopt);
// One call of the internal API in an owner session; `data` unwrapped.
N8nResult<json::Value> owner_request(const N8nOwnerSession& s, std::string_view method, std::string_view path,
                                     const std::optional<json::Value>& body = std::nullopt);
// The client of the stored API key, or NotConnected.
N8nResult<N8nApiClient> api_key(const N8nSecrets& secrets);
// GET /healthz answers 200 {"status": "ok"}.
bool health();
// 1 to 64 ASCII letters, digits, '-' and '_'; else Invalid "'<id>' is not an n8n id".
N8nStatus check_id(std::string_view id);
bool is_valid_id(std::string_view id);
// Every workflow (pages of 250 by nextCursor, at most 10 pages).
N8nResult<json::Array> all_workflows(const N8nApiClient& c);

// ---- keys, owner and secrets
enum class N8nKeyCheck : std::uint8_t { Works, Refused, Unknown };
struct N8nStoredCredentials {
  std::optional<std::string> api_key, agent_api_key, mcp_token, owner_email, owner_password;
};
N8nResult<N8nOwnerSession> owner_sign_in(const std::string& base, const std::string& email,
                                         const std::string& password);
N8nResult<bool> owner_is_set_up(const std::string& base);
N8nStatus mint_api_key(const N8nOwnerSession& s, const N8nSecrets& secrets, std::string_view label,
                       const std::vector<std::string>& wanted_scopes, std::string_view entry);
N8nKeyCheck check_api_key(const std::string& base, const std::string& key);
N8nStoredCredentials stored_credentials(const N8nSecrets& secrets);
// REZ_N8N_API_KEY, REZ_N8N_AGENT_API_KEY, REZ_N8N_MCP_TOKEN for their
// entries, trimmed; none when blank or for any other name.
std::optional<std::string> env_override(std::string_view name);
// The vault's `url` as the address override, unless REZ_N8N_URL is set.
void load_url_from_vault(const N8nSecrets& secrets);
// 32 lower-case hex digits from the system's random source; Invalid when
// the source fails.
N8nResult<std::string> random_hex();

// ---- MCP
N8nResult<json::Value> mcp_call(const std::string& base, const std::string& token, std::string_view method,
                                json::Value params);
N8nKeyCheck check_mcp_token(const std::string& base, const std::string& token);
// The MCP tool execute_workflow with these arguments, at base_url().
N8nResult<json::Value> execute_workflow(const std::string& token, json::Value arguments);
// The workflow made available to the MCP server, as the owner.
N8nStatus enable_mcp_access(const N8nSecrets& secrets, std::string_view workflow_id);

// ---- manual run
// Starts the workflow now from its first manual, webhook or schedule trigger
// through the MCP tool, and follows the execution for up to 10 s, or until
// `stop` says so: {workflowId, executionId, status}.
N8nResult<json::Value> run_workflow(const N8nSecrets& secrets, std::string_view workflow_id,
                                    const std::optional<json::Value>& payload,
                                    const std::function<bool()>& stop = {});

}  // namespace rez::n8n
