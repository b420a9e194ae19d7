/*
 * Decides whether a control-plane request may go on, and as whom. Host and Origin have checks of
 * their own, while decide walks a fixed ladder of credentials in which the first step that applies
 * settles the result. A decision holds a refusal, a seat, or work left for the caller: a grant
 * decision, a token to verify or a super-admin check. Nothing here keeps state between calls, so a
 * request whose sign-in token needs verifying goes through the whole ladder a second time with the
 * outcome.
 */
#include "control/gate/gate.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <limits>

#include "control/errors/errors.hpp"
#include "control/auth/auth.hpp"
#include "base/clock/clock.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/policy/policy.hpp"
#include "control/routes/names.hpp"
#include "service/daemon/app_handle.hpp"

namespace rez::gate {
namespace {

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::iequals(s.substr(0, prefix.size()), prefix);
}

// Accepts tab and printable ASCII, 0x20 to 0x7e; an empty text passes.
bool visible(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// A header whose token has another prefix does not end the search: with a machine token in
// X-REZ-Token and a grant in the bearer, the grant is still found. When both carry the prefix,
// X-REZ-Token wins.
std::optional<std::string_view> prefixed_token(const http::Headers& h, std::string_view prefix) {
  if (auto x = auth::visible_header(h, "x-rez-token")) {
    auto t = auth::trim(*x);
    if (t.starts_with(prefix)) return t;
  }
  if (auto a = auth::visible_header(h, "authorization")) {
    if (auto t = auth::bearer_of(*a); t && t->starts_with(prefix)) return t;
  }
  return std::nullopt;
}

// The whole text must be one number that fits 64 bits, so "12x", an empty text and an overflowing
// value give none. The plus sign is taken off by hand because from_chars does not accept one.
std::optional<std::int64_t> parse_exp(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equal_ct(std::string_view a, std::string_view b) { return machine_token::equal_constant_time(a, b); }

}  // namespace

bool same_origin_as_host(std::string_view origin, const http::Headers& headers) {
  if (!visible(origin)) return false;
  auto host = auth::visible_header(headers, "host");
  if (!host) return false;
  auto h = auth::trim(*host);
  if (h.empty()) return false;
  std::string_view rest;
  if (istarts_with(origin, "http://"))
    rest = origin.substr(7);
  else if (istarts_with(origin, "https://"))
    rest = origin.substr(8);
  else
    return false;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) return false;
  return http::iequals(rest, h);
}

bool origin_allowed(std::string_view origin, const http::Headers& headers) {
  if (!visible(origin)) return false;
  if (origin == desktop::kWindowOrigin || origin == desktop::kWindowHttpOrigin ||
      origin == desktop::kDevServerOrigin)
    return true;
  return same_origin_as_host(origin, headers);
}

std::optional<http::Response> origin_guard(std::string_view method, const http::Headers& headers) {
  // These methods pass whatever their Origin says, so a handler that changes state must not be
  // reachable through them.
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return std::nullopt;
  auto origins = headers.get_all("origin");
  // Without an Origin field there is nothing to compare, and the request goes on to the credential
  // check.
  if (origins.empty()) return std::nullopt;
  // Two Origin fields: which one a check reads must not matter.
  if (origins.size() == 1 && origin_allowed(origins.front(), headers)) return std::nullopt;
  return http::Response::text(403, "cross-origin mutation refused");
}

bool loopback_host(const http::Headers& headers) {
  auto host = auth::visible_header(headers, "host");
  return host && loopback_authority(*host);
}

bool loopback_request(const http::Request& request) {
  if (!loopback_host(request.headers)) return false;
  return !request.authority || loopback_authority(*request.authority);
}

// Splits the text into name and port, then checks both. A bracketed name keeps its brackets, so
// "[::1]:8080" gives "[::1]" and ":8080". A bare "::1" is cut at its first colon, leaving an empty
// name, and is refused.
bool loopback_authority(std::string_view authority) {
  std::string_view h = auth::trim(authority);
  std::string_view name = h, port;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(0, close + 1);
    port = h.substr(close + 1);
  } else if (auto colon = h.find(':'); colon != std::string_view::npos) {
    name = h.substr(0, colon);
    port = h.substr(colon);
  }
  if (!port.empty()) {
    // The size counts the colon: ":65535" has six characters and "localhost:" leaves only one,
    // which is refused. At most five digits also keep n at 99999 or less, so the sum cannot
    // overflow before the range check.
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return false;
    unsigned n = 0;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return false;
  }
  return name == "127.0.0.1" || http::iequals(name, "localhost") || name == "[::1]";
}

// Gives both candidates, not just the first, so that a wrong value in one header does not hide the
// right one in the other.
std::vector<std::string_view> header_token(const http::Headers& h) {
  std::vector<std::string_view> out;
  if (auto x = auth::visible_header(h, "x-rez-token")) out.push_back(*x);
  if (auto a = auth::visible_header(h, "authorization"))
    if (auto t = auth::bearer_of(*a)) out.push_back(*t);
  return out;
}

// The current prefix is looked for in both headers before the earlier one, so a bearer with the
// current prefix wins over an X-REZ-Token with the earlier one.
std::optional<std::string_view> remote_token(const http::Headers& h) {
  if (auto t = prefixed_token(h, routes::kRemoteAccessPrefix)) return t;
  return prefixed_token(h, routes::kEarlierRemoteAccessPrefix);
}

std::optional<std::string_view> agent_grant_token(const http::Headers& h) {
  return prefixed_token(h, routes::kAgentGrantPrefix);
}

// Splits at the first '=' only: in "a=1&sig=x=y" the value of sig is "x=y". A name without '='
// yields an empty value, which differs from none. The result points into query, which must outlive
// it.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool is_websocket_upgrade(const http::Headers& h) {
  auto u = h.get("upgrade");
  return u && http::iequals(*u, "websocket");
}

// The newline keeps path and number apart: without it "/a1" with 2 and "/a" with 12 would sign the
// same text. SHA-256 gives 32 bytes, so the result has 64 digits. Signer and checker must pass the
// same path text, since nothing is normalized here.
std::string url_signature(std::string_view key, std::string_view path, std::int64_t exp) {
  std::string msg(path);
  msg += '\n';
  msg += std::to_string(exp);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::optional<std::string> machine_signature(std::string_view path, std::int64_t exp) {
  auto tok = machine_token::current();
  if (!tok) return std::nullopt;
  return url_signature(*tok, path, exp);
}

http::Response unauthorized() { return api::error_reply(401, "authentication required"); }

http::Response forbidden(std::string message) {
  return api::error_reply(403, std::move(message));
}

http::Response super_admin_only(std::string reason) {
  return api::refusal(403, json::Object{{"error", std::move(reason)}, {"code", "super_admin_only"}});
}

std::string doubled_api_prefix_text(std::string_view rest) {
  std::string r(rest);
  return "/api/api/" + r + " is not a route: the REZ_API variable already ends in /api. Call $REZ_API/" + r +
         " (for example $REZ_API/projects/<id>/briefing), or http://127.0.0.1:<port>/api/" + r +
         " without the variable.";
}

http::Response doubled_api_prefix(std::string_view rest) {
  return api::refusal(404, json::Object{{"error", doubled_api_prefix_text(rest)}, {"code", "doubled_api_prefix"}});
}

// Cuts the query off before comparing. "/api/api/" is nine characters long, so
// "/api/api/projects?x=1" leaves "projects", while "/api/apix" is not a doubled prefix.
std::optional<http::Response> doubled_api_answer(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/api") return doubled_api_prefix("");
  if (path.starts_with("/api/api/")) return doubled_api_prefix(path.substr(9));
  return std::nullopt;
}

// When nobody is signed in the second field is a failure text and goes in brackets; otherwise it
// is a role, and an empty one gets its own sentence instead of a pair of empty quotes.
std::string super_admin_reason(const SuperAdminRefusal& r) {
  if (!r.signed_in)
    return "Sign in with a super-admin account to manage templates and Ruz Irazuzaru (" + r.role_or_failure + ").";
  if (r.role_or_failure.empty())
    return "Only a super-admin can manage templates and Ruz Irazuzaru. The account you are signed in with has no "
           "role; sign in with a super-admin account.";
  return "Only a super-admin can manage templates and Ruz Irazuzaru. You are signed in as '" + r.role_or_failure +
         "'; sign in with a super-admin account.";
}

// Always refuses. As the default of Config::super_admin it holds until the configuration supplies
// another check.
std::optional<SuperAdminRefusal> require_super_admin() {
  return SuperAdminRefusal{false, "nobody is signed in on this machine"};
}

http::Response loopback_only_route() {
  return api::refusal(403, json::Object{{"error", "this route answers on this machine only, not over the network"},
                                        {"code", "loopback_only"}});
}

// The order of the steps is part of the rules: a grant or remote token is settled before the
// machine token is looked at, so a request carrying both is judged by the narrower one. A result
// with neither answer nor seat is valid too, for public routes and for work handed back to the
// caller.
Decision decide(const Config& config, const Input& in, const IdentityOutcome* identity) {
  Decision d;
  std::string_view path = in.path.empty() ? std::string_view("/") : in.path;
  std::string_view class_method = in.method == "HEAD" ? std::string_view("GET") : in.method;

  // 2. The grant class, from the matched route, else the request path.
  std::optional<policy::PolicyClass> cls;
  // The matched pattern is asked first, and the path only when the pattern has no class. HEAD is
  // looked up as GET here, so it falls under the same owner-only and super-admin rules.
  if (in.pattern) cls = policy::class_of(class_method, *in.pattern);
  if (!cls) cls = policy::class_of(class_method, path);
  const bool owner_only = cls == policy::PolicyClass::Staff || cls == policy::PolicyClass::SuperAdmin;
  const bool super_admin = cls == policy::PolicyClass::SuperAdmin;

  // 3. A doubled /api prefix.
  if (auto doubled = doubled_api_answer(path)) {
    d.answer = std::move(*doubled);
    return d;
  }

  // 4. Public routes, by the method as received. Over the network only the
  // remote hello is public; every other public route answers on this
  // machine only.
  if (policy::class_of(in.method, path) == policy::PolicyClass::Public) {
    if (in.remote && path != "/api/remote/hello") d.answer = loopback_only_route();
    // No credential has been read yet, so a public request carries no seat even when it holds a
    // valid token.
    return d;
  }

  // 5. Agent grants: the grant decision answers, whatever it decides.
  if (auto tok = agent_grant_token(in.headers)) {
    if (!config.agent_grants) {
      d.answer = unauthorized();
      return d;
    }
    // The token and route are copied because the views point into the request. The owner-only flag
    // travels along, since this path returns before any step here enforces it.
    d.agent_grant = AgentGrantRequest{std::string(*tok), std::string(in.pattern ? *in.pattern : path), owner_only,
                                      in.remote};
    return d;
  }

  // 6. Remote-access token: it decides alone, whatever else the request holds.
  if (auto rt = remote_token(in.headers)) {
    // Without remote access no token verifies and the answer is 401. Past the check below,
    // config.remote is therefore known to be set and can be used directly.
    std::optional<std::string> grant = config.remote ? config.remote->verify_token(*rt) : std::nullopt;
    if (!grant) {
      d.answer = unauthorized();
      return d;
    }
    if (owner_only) {
      d.answer = forbidden("owner only");
      return d;
    }
    // A grant opens this workbench over the serve listener only.
    if (!in.remote) {
      d.answer = unauthorized();
      return d;
    }
    // Runs only after every refusal above, so a rejected request does not touch the grant.
    config.remote->touch_grant(*grant);
    d.seat = Remote{*grant};
    return d;
  }

  // 7. The machine token.
  std::optional<std::string> token = config.machine_token ? config.machine_token() : machine_token::current();
  if (token) {
    for (auto cand : header_token(in.headers)) {
      if (equal_ct(*token, cand)) {
        // The machine token never opens the serve listener: the owner uses
        // a grant or the account there.
        if (in.remote) {
          d.answer = unauthorized();
          return d;
        }
        // Only noted here, because the check may block; the caller runs it before the handler.
        d.run_super_admin_check = super_admin;
        d.seat = Owner{};
        return d;
      }
    }
  }
  {
    const std::string terminal =
        config.terminal_credential ? config.terminal_credential() : machine_token::terminal_credential();
    // An empty credential means there is none. Without this test an empty X-REZ-Token value could
    // compare equal to it and gain an owner seat.
    if (!terminal.empty())
      for (auto cand : header_token(in.headers)) {
        if (equal_ct(terminal, cand)) {
          // Like a grant, it works on this machine only.
          if (in.remote) {
            d.answer = unauthorized();
            return d;
          }
          d.run_super_admin_check = super_admin;
          d.seat = Owner{true};
          return d;
        }
      }
  }

  // 8. A sign-in token, when an identity verifier is loaded. A token that
  // does not verify is ignored.
  if (config.verify_identity) {
    if (auto bearer = auth::bearer_token(in.headers)) {
      // First pass: hands the token back and stops, with no answer and no seat. On the second pass
      // identity is set, and if its claims are empty control falls through to the signed URL.
      if (!identity) {
        d.identity_token = std::string(*bearer);
        return d;
      }
      if (identity->claims) {
        const IdentityClaims& c = *identity->claims;
        // With no remote access or no recorded owner nobody counts as the owner, so over the
        // network each verified account is refused, and on this machine it gets a SignedIn seat.
        std::optional<std::string> owner = config.remote ? config.remote->owner_subject() : std::nullopt;
        const bool is_owner = owner && *owner == c.sub;
        if (!is_owner && in.remote) {
          d.answer = forbidden("not this workbench's owner");
          return d;
        }
        // The role comes from the verified claims, so the separate super-admin check is not
        // requested on this path.
        if (super_admin && c.role != "super-admin") {
          d.answer = super_admin_only(super_admin_reason(SuperAdminRefusal{true, c.role}));
          return d;
        }
        if (is_owner)
          d.seat = Owner{};
        else
          d.seat = SignedIn{c.sub};
        return d;
      }
    }
  }

  // 9. A signed URL. It opens reads only (GET and HEAD).
  if (in.method == "GET" || in.method == "HEAD") {
    auto sig = query_param(in.query, "sig");
    auto exp_text = query_param(in.query, "exp");
    std::optional<std::int64_t> exp = exp_text ? parse_exp(*exp_text) : std::nullopt;
    if (sig && exp) {
      const std::int64_t now = clock::now_unix_secs();
      // Allows five seconds after the expiry: with exp 1000 the URL still works at 1005 and not at
      // 1006. The first comparison keeps exp + 5 from overflowing near the largest value; the cap
      // below then turns such a far date down.
      const bool alive = *exp >= std::numeric_limits<std::int64_t>::max() - 5 || now <= *exp + 5;
      // An owner signature may not reach further ahead than a grant's.
      const bool capped = *exp <= now + kMaxSignedUrlLifetimeSecs;
      if (alive && capped) {
        if (token) {
          // Signs the parsed number, not the text, so "exp=+100" and "exp=100" have the same
          // signature. An empty path was replaced by "/" above and is signed as that.
          std::string mine = url_signature(*token, path, *exp);
          if (equal_ct(mine, *sig)) {
            d.run_super_admin_check = super_admin;
            d.seat = Owner{};
            return d;
          }
        }
        // Reached when there is no machine token or its signature did not match, so a URL signed
        // with a grant's key gets its turn.
        if (config.remote) {
          if (auto seat = config.remote->verify_signed_url(path, *exp, *sig)) {
            if (owner_only && !std::holds_alternative<Owner>(*seat)) {
              d.answer = forbidden("owner only");
              return d;
            }
            d.run_super_admin_check = super_admin;
            d.seat = std::move(*seat);
            return d;
          }
        }
      }
    }
  }

  // 10. The remote WebSocket authenticates in its first frame.
  if (path == "/api/remote/ws" && is_websocket_upgrade(in.headers)) return d;

  // Whatever no step accepted ends here, including expired or wrongly signed URLs and sign-in
  // tokens that did not verify, all with the same 401.
  d.answer = unauthorized();
  return d;
}

}  // namespace rez::gate
