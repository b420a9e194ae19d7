/*
 * Decides who may use the connected accounts and builds what their routes answer with. A route
 * calls require_owner with the reach it needs, then provider to turn the id in its path into a
 * provider entry. Failures travel as AccountError values and become HTTP only in error_response.
 * provider_view joins the provider's fixed data with the saved connection, reporting stored
 * secrets only as present or absent. No state is kept here between calls; the port is read from
 * the environment each time.
 */
#include "providers/mcp_oauth_routes/access.hpp"

#include <variant>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "control/gate/gate.hpp"
#include "control/router/router.hpp"
#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/flow.hpp"
#include "providers/mcp_oauth/guide.hpp"
#include "providers/mcp_oauth/providers.hpp"

namespace rez::mcp_oauth {

http::Response error_response(const AccountError& e) {
  json::Object o;
  o.push_back("error", json::Value(e.error));
  o.push_back("code", json::Value(e.code));
  return http::Response::json_text(e.status, json::write(json::Value(std::move(o))));
}

AccountError bad_request(std::string sentence) { return AccountError{400, "bad_request", std::move(sentence)}; }

// On success the pointer is never null, so callers may dereference it without a further check.
Result<const McpOauthProvider*, AccountError> provider(std::string_view id) {
  if (const McpOauthProvider* p = find_provider(id)) return p;
  return std::unexpected(AccountError{404, "no_such_provider", "no such provider: " + std::string(id)});
}

// Empty text passes, so a caller that needs content has to test for that itself, as
// unattended_actor does.
bool visible_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return false;
  return true;
}

// "agent:ann" marks an unattended session; three blanks do not, nor does a value with a byte above
// 0x7E.
bool unattended_actor(const http::Request& request) {
  auto v = request.headers.get("x-rez-actor");
  return v && visible_ascii(*v) && v->find_first_not_of(" \t") != std::string_view::npos;
}

// A call without a seat passes like the owner's own. The terminal flag is taken only from an Owner
// seat, and an Agent seat is refused before the reach is looked at, so no reach lets one in.
Result<void, AccountError> require_owner(const router::Call& call, Reach reach) {
  const AccountError refused{403, "owner_only", "connected accounts are this computer's owner's"};
  bool terminal = false;
  if (call.seat) {
    if (std::holds_alternative<gate::Agent>(*call.seat)) return std::unexpected(refused);
    if (const auto* owner = std::get_if<gate::Owner>(&*call.seat)) terminal = owner->terminal;
  }
  if (reach == Reach::KeepSecret && terminal) return std::unexpected(refused);
  // The terminal test above concerns KeepSecret alone, while this one covers Change and
  // KeepSecret. A new Reach value would fall under this refusal too unless it is named here.
  if (reach != Reach::Read && unattended_actor(call.request)) return std::unexpected(refused);
  return {};
}

Result<std::string, AccountError> redirect_uri(const McpOauthProvider& p) {
  // The port this service's loopback listener bound (kivd learns it once it
  // listens and keeps it for its children): a Host header is the client's
  // to write and never names where the browser comes back.
  const auto port = env::text("REZ_API_PORT");
  // The text goes into the address as it stands, so anything but digits is refused: 7421 passes,
  // 74a1 does not.
  if (!port || port->empty() || port->find_first_not_of("0123456789") != std::string::npos)
    return std::unexpected(bad_request("the request did not say which port REZ listens on"));
  return "http://" + std::string(p.redirect_host) + ":" + *port + "/api/mcp-oauth/callback";
}

// The accepted form is 32 hex digits of either case in groups of 8, 4, 4, 4 and 12 with a dash
// between groups, 36 characters in all. The index runs through both loops and is checked against
// the length before each read, so short text fails without being read past its end.
bool is_tenant_guid(std::string_view text) {
  constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t i = 0; i < groups[g]; ++i, ++at)
      if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) return false;
    // The fifth group has no dash after it.
    if (g < 4) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
  }
  // Text left over after the last group, such as one digit too many, fails here.
  return at == text.size();
}

namespace {
// Works in one pass over the input, so an & it has just written is not escaped again, while text
// that already holds &amp; becomes &amp;amp;. Quotes stay as they are: the result fits between
// tags, not inside an attribute.
std::string escaped(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '&')
      out += "&amp;";
    else if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else
      out += ch;
  }
  return out;
}
json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value number_or_null(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); }
}  // namespace

std::string callback_page(std::string_view title, std::string_view message) {
  const std::string t = escaped(title);
  return "<!doctype html><meta charset=utf-8><meta name=color-scheme content=\"light dark\"><title>" + t +
         "</title><body style=\"font:16px system-ui;max-width:34rem;margin:4rem auto;padding:0 1rem\"><h1 "
         "style=\"font-size:1.25rem\">" +
         t + "</h1><p>" + escaped(message) + "</p>";
}

json::Value provider_view(const McpOauthProvider& p, const std::optional<Connection>& c, const std::string& redirect) {
  json::Object o;
  o.push_back("id", json::Value(std::string(p.id)));
  o.push_back("label", json::Value(std::string(p.label)));
  o.push_back("redirectUri", json::Value(redirect));
  o.push_back("redirectNote", json::Value(std::string(p.redirect_note)));
  o.push_back("needsSecret", json::Value(p.needs_secret));
  o.push_back("needsTenant", json::Value(p.needs_tenant));
  json::Array products;
  for (const auto& product : p.products) products.push_back(product_view(p, product));
  o.push_back("products", json::Value(std::move(products)));
  o.push_back("untrustedNote", json::Value(std::string(kUntrustedNote)));
  o.push_back("standIn", json::Value(stand_in_base().has_value()));
  // Without a saved connection the view ends with a null connection and has no guide, since the
  // guide is built from the connection.
  if (!c) {
    o.push_back("connection", json::Value());
    return json::Value(std::move(o));
  }
  json::Object v;
  v.push_back("clientId", json::Value(c->client_id));
  v.push_back("tenant", text_or_null(c->tenant));
  v.push_back("project", text_or_null(c->project));
  v.push_back("account", text_or_null(c->account));
  v.push_back("status", json::Value(c->status));
  v.push_back("statusNote", text_or_null(c->status_note));
  json::Object chosen;
  for (const auto& [id, choice] : c->products) {
    json::Object one;
    one.push_back("access", json::Value(choice.access));
    one.push_back("scopes", texts(choice.scopes));
    chosen.push_back(id, json::Value(std::move(one)));
  }
  v.push_back("products", json::Value(std::move(chosen)));
  v.push_back("grantedScopes", texts(c->granted_scopes));
  const auto wanted = wanted_scopes(p, c->access_by_product());
  v.push_back("wantedScopes", texts(wanted));
  // Consent is needed when a wanted scope was not granted: granted {a} with wanted {a, b} gives
  // true, and extra granted scopes do no harm. An empty granted list counts as needing consent
  // whatever is wanted. Unless the status is connected the flag stays false.
  bool needs_consent = false;
  if (c->status == "connected") {
    needs_consent = c->granted_scopes.empty();
    for (const auto& s : wanted)
      if (std::find(c->granted_scopes.begin(), c->granted_scopes.end(), s) == c->granted_scopes.end())
        needs_consent = true;
  }
  v.push_back("needsConsent", json::Value(needs_consent));
  v.push_back("connectedAt", number_or_null(c->connected_at));
  v.push_back("lastUsedAt", number_or_null(c->last_used_at));
  v.push_back("lastUsedProduct", text_or_null(c->last_used_product));
  v.push_back("standIn", json::Value(c->stand_in));
  // Only whether a secret is stored leaves this function, never its value.
  v.push_back("hasClientSecret", json::Value(secret_has(c->id, SecretKind::ClientSecret)));
  v.push_back("hasRefreshToken", json::Value(secret_has(c->id, SecretKind::RefreshToken)));
  o.push_back("connection", json::Value(std::move(v)));
  o.push_back("guide", setup_guide(p, *c));
  return json::Value(std::move(o));
}

}  // namespace rez::mcp_oauth
