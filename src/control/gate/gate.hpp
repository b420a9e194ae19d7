#pragma once
// Admission of control-plane requests: the loopback Host check, the origin
// guard against state-changing requests from foreign pages, and the gate
// that finds and checks the caller's credential and records its seat.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http/http.hpp"

namespace rez::gate {

// Who is calling, as the gate (or the grant decision) recorded it.
struct Owner {
  // Came with the terminal credential: the owner's access, but never the
  // window's own voice (a "ui" client counts as "cli").
  bool terminal = false;
  bool operator==(const Owner&) const = default;
};
struct Remote {
  std::string grant_id;
  bool operator==(const Remote&) const = default;
};
struct SignedIn {
  std::string subject;
  bool operator==(const SignedIn&) const = default;
};
// The mark of a request a one-shot approval let through: the owner said yes
// to this exact request, which is of the action kind named.
struct Redeemed {
  std::string action;
  bool operator==(const Redeemed&) const = default;
};
struct Agent {
  std::string grant_id;
  std::string agent;
  std::optional<Redeemed> redeemed;
  // Set for the project and plan lists of a grant held to some projects:
  // the answer is trimmed to them (Config::agent_grant_answer).
  std::optional<std::vector<std::string>> trim_to;
  bool operator==(const Agent&) const = default;
};
using Seat = std::variant<Owner, Remote, SignedIn, Agent>;

// An http(s) origin naming exactly the request's Host (ASCII case ignored).
bool same_origin_as_host(std::string_view origin, const http::Headers& headers);
// One of the three fixed origins (the window's two and the UI development
// server's, service/daemon/app_handle.hpp), else same_origin_as_host.
bool origin_allowed(std::string_view origin, const http::Headers& headers);
// 403 "cross-origin mutation refused" for a state-changing request whose
// Origin is not allowed, or that names more than one Origin; nothing when
// the request may pass.
std::optional<http::Response> origin_guard(std::string_view method, const http::Headers& headers);

// The loopback listener answers only Host names 127.0.0.1, localhost and
// [::1], with or without a port.
bool loopback_host(const http::Headers& headers);
// The same rule for one authority text (a Host value or an :authority).
bool loopback_authority(std::string_view authority);
// A request the loopback listener may answer: a loopback Host, and a
// loopback authority too when the request names one besides its Host.
bool loopback_request(const http::Request& request);

// Machine-token candidates: X-REZ-Token as sent, then the bearer token.
std::vector<std::string_view> header_token(const http::Headers& headers);
// The trimmed token that begins with the remote-access prefix, from
// X-REZ-Token, else from the bearer.
std::optional<std::string_view> remote_token(const http::Headers& headers);
// The same for the agent-grant prefix.
std::optional<std::string_view> agent_grant_token(const http::Headers& headers);
// The first '&'-separated pair named exactly name (no percent-decoding).
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);
bool is_websocket_upgrade(const http::Headers& headers);

// Lowercase hex HMAC-SHA256 of path, '\n' and exp in canonical decimal.
std::string url_signature(std::string_view key, std::string_view path, std::int64_t exp);
// url_signature keyed with the machine token; none without one.
std::optional<std::string> machine_signature(std::string_view path, std::int64_t exp);
// The longest a signature may reach into the future, for the owner's as for
// a remote grant's.
inline constexpr std::int64_t kMaxSignedUrlLifetimeSecs = 3660;

// Refusals (JSON, "error" first).
http::Response unauthorized();
http::Response forbidden(std::string message);
http::Response super_admin_only(std::string reason);
// 403 loopback_only: a public route other than the remote hello asked over
// the serve listener.
http::Response loopback_only_route();
http::Response doubled_api_prefix(std::string_view rest);
std::string doubled_api_prefix_text(std::string_view rest);
// The answer to a doubled /api prefix for a request target (a path, with
// or without its query): "/api/api" itself or anything below "/api/api/";
// none for any other target.
std::optional<http::Response> doubled_api_answer(std::string_view target);

// What remote access can tell the gate. Until remote grants exist every
// answer is "none" (remote tokens then always end in 401).
class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;
  // The grant id a remote-access token belongs to.
  virtual std::optional<std::string> verify_token(std::string_view token) { return std::nullopt; }
  virtual void touch_grant(std::string_view grant_id) {}
  // A seat when a remote grant's (or the workbench's own) key signed it.
  virtual std::optional<Seat> verify_signed_url(std::string_view path, std::int64_t exp, std::string_view sig) {
    return std::nullopt;
  }
  virtual std::optional<std::string> owner_subject() { return std::nullopt; }
};

// Why the super-admin check refused: signed in with a role (maybe empty), or
// a failure text.
struct SuperAdminRefusal {
  bool signed_in = false;
  std::string role_or_failure;
};
std::string super_admin_reason(const SuperAdminRefusal& r);
// Blocking: run it on the blocking pool. Empty optional: passes.
using SuperAdminCheck = std::function<std::optional<SuperAdminRefusal>()>;
// The check while no account sign-in exists on this machine.
std::optional<SuperAdminRefusal> require_super_admin();

// What the grant decision gets for a request that carries an agent-grant
// token, and what it answers: its own refusal, or the agent's seat.
struct AgentGrantRequest {
  std::string token;
  std::string route;  // the matched route, else the request path
  bool owner_only = false;
  bool remote = false;
};
using AgentGrantDecision = std::variant<http::Response, Agent>;
// Blocking: run on the blocking pool with the whole request.
using AgentGrantCheck = std::function<AgentGrantDecision(const AgentGrantRequest&, const http::Request&)>;
// What becomes of the handler's answer to an admitted grant request whose
// seat asks for it (Agent::trim_to); blocking, on the blocking pool.
using AgentGrantAnswer = std::function<http::Response(const Agent&, http::Response)>;

// The claims of a verified sign-in token.
struct IdentityClaims {
  std::string sub;
  std::string role;
  std::optional<std::string> email;
  std::int64_t exp = 0;
};
// Blocking (it may fetch the identity key set): run on the blocking pool.
// None when the token does not verify; a failure is ignored by the gate.
using IdentityVerify = std::function<std::optional<IdentityClaims>(std::string_view token)>;

struct Config {
  // The machine token as stored; defaults to machine_token::current.
  std::function<std::optional<std::string>()> machine_token;
  std::shared_ptr<RemoteAccess> remote;
  SuperAdminCheck super_admin = require_super_admin;
  // The grant decision; while there is none, agent-grant tokens get 401.
  AgentGrantCheck agent_grants;
  AgentGrantAnswer agent_grant_answer;
  // The identity verifier; while none is loaded, sign-in tokens are not
  // looked at.
  IdentityVerify verify_identity;
  // The terminal credential of this run; defaults to
  // machine_token::terminal_credential.
  std::function<std::string()> terminal_credential;
};

struct Input {
  std::string_view method;
  std::string_view path;   // as sent, without the query ("/" when empty)
  std::string_view query;  // raw, without '?'
  const http::Headers& headers;
  bool remote = false;     // came through the remote listener
  std::optional<std::string_view> pattern;  // the route the router matched
};

struct Decision {
  std::optional<http::Response> answer;  // the gate answered (refusal)
  std::optional<Seat> seat;              // the caller, when one was recorded
  bool run_super_admin_check = false;    // the caller runs it before the handler
  // The grant decision answers this request: the caller runs it (with the
  // whole request) and returns what it decides; no later step runs.
  std::optional<AgentGrantRequest> agent_grant;
  // A sign-in token waits for verification: the caller verifies it on the
  // blocking pool and decides again with the outcome.
  std::optional<std::string> identity_token;
};

// The outcome of verifying the request's sign-in token.
struct IdentityOutcome {
  std::optional<IdentityClaims> claims;  // none: it did not verify
};

// The gate's decision for one request (no blocking work).
// With identity given, the sign-in step uses that outcome instead of
// asking for verification.
Decision decide(const Config& config, const Input& in, const IdentityOutcome* identity = nullptr);

}  // namespace rez::gate
