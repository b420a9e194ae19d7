// The owner sign-in, the owner check, API keys minted and checked, the
// environment overrides and the vault's address.
#include <array>

#include "automations/n8n/client.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"

namespace rez::n8n {

// 16 random bytes become 32 lower-case hex digits, high half first: the byte 0xAF gives "af".
N8nResult<std::string> random_hex() {
  std::array<std::uint8_t, 16> bytes{};
  // A failing random source fails the request that needed it, never the service.
  if (!random::random_bytes(bytes)) return n8n_fail(N8nError::invalid("the system's random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A fresh browser id goes out as a header with the login and is kept in the session beside the
// cookie, so the two stay paired for owner requests.
N8nResult<N8nOwnerSession> owner_sign_in(const std::string& base, const std::string& email,
                                         const std::string& password) {
  auto browser = random_hex();
  if (!browser) return n8n_fail(std::move(browser.error()));
  json::Object body{{"emailOrLdapLoginId", email}, {"password", password}};
  auto got = send_request("POST", base + "/rest/login", {{"browser-id", *browser}}, json::Value(std::move(body)));
  if (!got) return n8n_fail(std::move(got.error()));
  // Must come before the general test for 300 and above, which would turn a refused sign-in into
  // BadStatus. As NotConnected it reaches the control plane as 412.
  if (got->status == 401)
    return n8n_fail(N8nError::not_connected(
        "n8n refused the stored owner sign-in (vault n8n/owner_email, owner_password) — it was changed in n8n; "
        "update the vault entries"));
  if (got->status >= 300) return n8n_fail(N8nError::bad_status(failure_message(got->body), got->status));
  // Without the cookie there is no session to return, so a success status alone is not enough.
  if (!got->auth_cookie) return n8n_fail(N8nError::bad_status("n8n signed in but set no session cookie", 502));
  return N8nOwnerSession{base, *got->auth_cookie, *browser};
}

// Asks without any sign-in. Only an explicit true in showSetupOnFirstLoad means that no owner
// exists yet; a missing member or an unreadable body reads as set up.
N8nResult<bool> owner_is_set_up(const std::string& base) {
  auto got = send_request("GET", base + "/rest/settings", {}, std::nullopt);
  if (!got) return n8n_fail(std::move(got.error()));
  if (got->status >= 300) return n8n_fail(N8nError::bad_status(failure_message(got->body), got->status));
  auto parsed = json::parse(got->body);
  json::Value v = unwrap_data(parsed ? std::move(*parsed) : json::Value());
  const json::Value* um = v.find("userManagement");
  const json::Value* show = um ? um->find("showSetupOnFirstLoad") : nullptr;
  return !(show && show->is_bool() && show->as_bool());
}

// The order is: delete the keys that carry this label, choose the scopes, mint, store under
// `entry`, then try the key. Each step returns on its error, so a failed deletion means nothing is
// minted. The session must be an owner's, while the final check uses the key itself on the public
// API.
N8nStatus mint_api_key(const N8nOwnerSession& s, const N8nSecrets& secrets, std::string_view label,
                       const std::vector<std::string>& wanted_scopes, std::string_view entry) {
  auto listed = owner_request(s, "GET", "/rest/api-keys");
  if (!listed) return n8n_fail(std::move(listed.error()));
  // At most one key per label once the new one is minted.
  if (const auto* items = listed->find("items"); items && items->is_array()) {
    for (const auto& item : items->as_array()) {
      const auto* l = item.find("label");
      const auto* id = item.find("id");
      // Keys with another label are not touched, and an item without a text id cannot be deleted,
      // so it is passed over.
      if (!l || !l->is_string() || l->as_string() != label || !id || !id->is_string()) continue;
      auto gone = owner_request(s, "DELETE", "/rest/api-keys/" + id->as_string());
      if (!gone) return n8n_fail(std::move(gone.error()));
    }
  }
  auto offered = owner_request(s, "GET", "/rest/api-keys/scopes");
  if (!offered) return n8n_fail(std::move(offered.error()));
  json::Array scopes;
  // Keeps the wanted scopes this n8n offers, in the wanted order: wanted a, b, c with offered c, a
  // gives a, c. Scopes that are not offered are dropped without an error.
  if (const auto* arr = offered->get_array()) {
    for (const auto& want : wanted_scopes)
      for (const auto& o : *arr)
        if (o.is_string() && o.as_string() == want) {
          scopes.emplace_back(want);
          break;
        }
  }
  json::Object body{{"label", std::string(label)}, {"scopes", std::move(scopes)}, {"expiresAt", nullptr}};
  auto minted = owner_request(s, "POST", "/rest/api-keys", json::Value(std::move(body)));
  if (!minted) return n8n_fail(std::move(minted.error()));
  const auto* raw = minted->find("rawApiKey");
  if (!raw || !raw->is_string())
    return n8n_fail(N8nError::bad_status("n8n minted an API key but did not return its value", 502));
  const std::string key = raw->as_string();
  // A vault failure is reported as Invalid with the vault's own message, and the check below is
  // not run.
  if (auto stored = secrets.put(entry, key); !stored) return n8n_fail(N8nError::invalid(stored.error().message));
  if (check_api_key(s.base, key) != N8nKeyCheck::Works)
    return n8n_fail(N8nError::bad_status("the new API key was refused by n8n's public API", 502));
  return {};
}

// Asks for a single workflow, the smallest request that needs the key. Only NotConnected counts as
// Refused; an unreachable n8n or another bad status gives Unknown, so an outage is not taken for a
// bad key.
N8nKeyCheck check_api_key(const std::string& base, const std::string& key) {
  auto got = public_request(api_client(base, key), "GET", "/workflows?limit=1");
  if (got) return N8nKeyCheck::Works;
  return got.error().kind == N8nError::Kind::NotConnected ? N8nKeyCheck::Refused : N8nKeyCheck::Unknown;
}

N8nStoredCredentials stored_credentials(const N8nSecrets& secrets) {
  N8nStoredCredentials c;
  c.api_key = secrets.get("api_key");
  c.agent_api_key = secrets.get("agent_api_key");
  c.mcp_token = secrets.get("mcp_token");
  c.owner_email = secrets.get("owner_email");
  c.owner_password = secrets.get("owner_password");
  return c;
}

// Only these three names have a variable; "owner_email", for example, gives none. The value is
// trimmed, and one made of white space alone counts as not set.
std::optional<std::string> env_override(std::string_view name) {
  const char* var = name == "api_key"         ? "REZ_N8N_API_KEY"
                    : name == "agent_api_key" ? "REZ_N8N_AGENT_API_KEY"
                    : name == "mcp_token"     ? "REZ_N8N_MCP_TOKEN"
                                              : nullptr;
  if (!var) return std::nullopt;
  auto v = env::text(var);
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// The environment variable wins: while it is set, the vault is not read. With no vault entry the
// current override stays as it is.
void load_url_from_vault(const N8nSecrets& secrets) {
  if (env::text("REZ_N8N_URL")) return;
  auto url = secrets.get("url");
  if (!url) return;
  std::string u = *url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  // Request paths begin with a slash, which is why trailing ones are removed first. An entry of
  // nothing but slashes ends up empty and clears the override.
  set_url_override(u.empty() ? std::nullopt : std::optional<std::string>(u));
}

}  // namespace rez::n8n
