/*
 * Checks the settings a user submits for a connected MCP account and stores them, and takes such
 * an account apart again. When saving, text fields are trimmed and checked against the provider's
 * needs and any connection already on record. The client secret goes to the vault and the rest to
 * the connection store, and nothing is written until the checks have passed. Forgetting runs the
 * other way: it tries to revoke the refresh token at the provider, then drops tokens, secrets and
 * the connection, and returns a sentence telling the user what happened.
 */
#include "providers/mcp_oauth_routes/settings.hpp"

#include <array>

#include "providers/mcp_oauth/flow.hpp"
#include "providers/mcp_oauth/providers.hpp"

namespace rez::mcp_oauth {

namespace {

// Each key that save_settings reads has to be listed here, because an unlisted key is refused
// before any field is looked at.
constexpr std::array<std::string_view, 5> kFields = {"tenant", "project", "clientId", "products", "clientSecret"};

bool ascii_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The next code point of UTF-8 text; U+FFFD for a broken sequence.
char32_t next_code_point(std::string_view s, std::size_t& at) {
  const auto b = static_cast<unsigned char>(s[at++]);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte. For C2 A0, extra is 1 and the mask 0x1F, so
  // C2 gives 2, and (2 << 6) | 0x20 is U+00A0.
  char32_t cp = b & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if (at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[at++]) & 0x3F);
  }
  return cp;
}

bool unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// "my-app-42" passes and "My_App" fails at the M. An empty string would pass too, but trimmed_text
// never returns one.
bool project_id(std::string_view s) {
  if (s.size() > 40) return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  return true;
}

}  // namespace

// A missing key, a value that is not a string and a blank string all come back as nullopt, so
// callers need no separate test for empty text.
std::optional<std::string> trimmed_text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view s = v->as_string();
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

bool one_word_client_id(std::string_view id) {
  // The limit counts bytes, not characters.
  if (id.size() > 200) return false;
  for (std::size_t at = 0; at < id.size();) {
    const char32_t cp = next_code_point(id, at);
    // Trimming strips ASCII spaces only, so a no-break space pasted at the end of an id gets this
    // far and is refused here, as are control characters.
    if (cp < 32 || (cp >= 127 && cp <= 159) || unicode_space(cp)) return false;
  }
  return true;
}

Result<Connection, AccountError> save_settings(const McpOauthProvider& p, const json::Object& body) {
  for (const auto& [k, _] : body)
    if (std::find(kFields.begin(), kFields.end(), k) == kFields.end())
      return std::unexpected(bad_request(k + " is not a field of a connected account"));
  const auto existing = find_connection(std::string(p.id));
  const auto tenant = trimmed_text(body, "tenant");
  if (p.needs_tenant) {
    if (tenant && !is_tenant_guid(*tenant))
      return std::unexpected(bad_request(*tenant +
                                         " is not a tenant id: it is the Directory (tenant) ID of your Entra tenant, "
                                         "a GUID like 00000000-0000-0000-0000-000000000000"));
    // An update may leave the tenant out if the stored connection already has one.
    if (!tenant && !(existing && existing->tenant)) return std::unexpected(bad_request("the tenant id is needed"));
  }
  const auto client_id = trimmed_text(body, "clientId");
  if (client_id && !one_word_client_id(*client_id))
    return std::unexpected(bad_request("the client id is one word, as the provider shows it"));
  const auto project = trimmed_text(body, "project");
  if (project && !project_id(*project))
    return std::unexpected(bad_request("a Google Cloud project id is lowercase letters, digits and '-'"));

  // Stays nullopt when the body has no "products" key, which keeps "not mentioned" distinct from
  // an empty choice.
  std::optional<std::map<std::string, std::string>> products;
  if (const json::Value* chosen = body.find("products")) {
    products.emplace();
    if (chosen->is_object())
      for (const auto& [pid, v] : chosen->as_object()) {
        const McpOauthProduct* product = find_product(p, pid);
        if (!product) return std::unexpected(bad_request(std::string(p.label) + " has no product " + pid));
        // Read access is the default when the product's value is not an object or holds no
        // "access" string.
        std::string access = "read";
        if (v.is_object())
          if (const json::Value* a = v.as_object().find("access"); a && a->is_string()) access = a->as_string();
        if (access == "write" && !product->has_write())
          return std::unexpected(bad_request(std::string(product->label) + " has no write access in Rez"));
        if (access != "read" && access != "write") return std::unexpected(bad_request("access is read or write"));
        (*products)[pid] = access;
      }
  } else if (!existing) {
    return std::unexpected(bad_request("choose at least one product"));
  }
  if (!existing && !client_id) return std::unexpected(bad_request("the client id is needed"));

  if (const auto secret = trimmed_text(body, "clientSecret")) {
    if (auto put = secret_put(p.id, SecretKind::ClientSecret, *secret); !put)
      return std::unexpected(AccountError{500, "vault", put.error().message});
  } else if (p.needs_secret && !existing && !secret_has(p.id, SecretKind::ClientSecret)) {
    return std::unexpected(bad_request("the client secret is needed"));
  }
  auto saved = upsert_connection({std::string(p.id), client_id, tenant, project, std::move(products)});
  if (!saved) return std::unexpected(AccountError{500, "store", saved.error().message});
  return std::move(*saved);
}

Result<std::string, AccountError> forget_connection(const McpOauthProvider& p) {
  const std::string label(p.label);
  const auto c = find_connection(std::string(p.id));
  std::string said;
  // The token and the revoke endpoint must be fetched before the deletions below, since the
  // endpoint is worked out from the stored connection.
  auto refresh = secret_get(p.id, SecretKind::RefreshToken);
  const auto revoke = c ? endpoints(p, *c).revoke : std::nullopt;
  if (!revoke) {
    said = label +
           " has no endpoint to revoke a refresh token: remove REZ's access in its apps page, or sign the app "
           "out for the tenant.";
  } else if (!refresh || !*refresh) {
    said = label + " was not signed in: there was nothing to revoke.";
  } else {
    // A failed revoke changes only the message: the local cleanup below still runs. An answer of
    // 200 to 299 counts as revoked, while 400 is reported with its number.
    auto answered = revoke_token(*revoke, **refresh);
    if (!answered)
      said = "Could not reach " + label + " to revoke (" + answered.error().message +
             "); remove REZ's access in the account's own permissions page.";
    else if (*answered < 200 || *answered > 299)
      said = label + " answered " + std::to_string(*answered) +
             " to the revoke; remove REZ's access in the account's own permissions page.";
    else
      said = "Revoked at " + label + ".";
  }
  forget_access_tokens(p.id);
  // Secrets go before the connection record, so a vault error returns with that record still in
  // place.
  for (auto kind : {SecretKind::RefreshToken, SecretKind::ClientSecret})
    if (auto gone = secret_delete(p.id, kind); !gone)
      return std::unexpected(AccountError{500, "vault", gone.error().message});
  if (auto removed = remove_connection(std::string(p.id)); !removed)
    return std::unexpected(AccountError{500, "store", removed.error().message});
  return said;
}

}  // namespace rez::mcp_oauth
