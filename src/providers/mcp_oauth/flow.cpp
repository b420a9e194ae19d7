#include "providers/mcp_oauth/flow.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/random/random.hpp"
#include "base/text/percent.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/http_client.hpp"
#include "service/logs/logs.hpp"

namespace rez::mcp_oauth {

namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, since that matches at every position.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// An unset tenant and an empty one both become "common", so a {tenant} address never ends up with
// a gap in its path.
std::string tenant_of(const Connection& c) { return c.tenant && !c.tenant->empty() ? *c.tenant : "common"; }

// Warns once per process, naming the address in force at that moment; a later change of the
// variable is not reported again.
void warn_stand_in_once(const std::string& base) {
  static std::once_flag once;
  std::call_once(once, [&] {
    logs::warn("mcp-oauth",
               "REZ_MCP_OAUTH_STANDIN is set: every connected account's sign-in and server is " + base +
                   ", not the vendor's (a test rig; a real client secret or refresh token would go there)");
  });
}

// Form encoding writes a space as '+', so the percent form is swapped afterwards: "a b&c" becomes
// "a+b%26c".
std::string form_value(std::string_view v) { return replace_all(text::percent_encode(v), "%20", "+"); }

}  // namespace

std::optional<std::string> stand_in_base() {
  auto raw = env::text("REZ_MCP_OAUTH_STANDIN");
  if (!raw) return std::nullopt;
  std::string v = trim(*raw);
  constexpr std::string_view scheme = "http://";
  // compare cuts its range to the text's length, so a value shorter than the scheme is simply
  // unequal.
  if (v.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  const std::string rest = v.substr(scheme.size());
  // The authority ends at the first '/', '?' or '#'. With none of them the position is npos and
  // substr takes the rest.
  const auto end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  // In "localhost@other" the host is what follows the '@', so an address with a user part is
  // refused before the host is looked at.
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::string host = authority;
  // Colons inside the brackets belong to the address, so the port is looked for only behind the
  // ']': "[::1]:9000" splits into "[::1]" and ":9000".
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && (after[0] != ':' || !std::all_of(after.begin() + 1, after.end(), ::isdigit)))
      return std::nullopt;
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

ProviderEndpoints endpoints(const McpOauthProvider& provider, const Connection& c) {
  if (auto base = stand_in_base()) {
    warn_stand_in_once(*base);
    const std::string at = *base + "/" + std::string(provider.id);
    return {at + "/authorize", at + "/token", at + "/revoke"};
  }
  const std::string tenant = tenant_of(c);
  ProviderEndpoints e{replace_all(std::string(provider.authorize_endpoint), "{tenant}", tenant),
                      replace_all(std::string(provider.token_endpoint), "{tenant}", tenant), std::nullopt};
  if (provider.revoke_endpoint) e.revoke = replace_all(std::string(*provider.revoke_endpoint), "{tenant}", tenant);
  return e;
}

std::string server_url(const McpOauthProvider& provider, const McpOauthProduct& product, const Connection& c) {
  if (auto base = stand_in_base()) return *base + "/mcp/" + std::string(provider.id) + "/" + std::string(product.id);
  return replace_all(std::string(product.url), "{tenant}", tenant_of(c));
}

// Products whose first read scopes share the text before the last '/' share one token:
// "abc/mail.read" and "abc/chat.read" both give the key "provider|abc". Without per-resource
// tokens, or with an unknown or absent product, the key is the bare provider id and the scopes
// stay empty.
TokenKey token_key(const McpOauthProvider& provider, std::optional<std::string_view> product_id, const Connection& c) {
  const McpOauthProduct* product = product_id ? find_product(provider, *product_id) : nullptr;
  if (!provider.token_per_resource || !product) return {std::string(provider.id), {}};
  // The read scopes go first because the resource is taken from the front one; the write scopes
  // follow only when the connection chose write for this product.
  std::vector<std::string> scopes = product->read_scopes;
  if (auto it = c.products.find(std::string(product->id)); it != c.products.end() && it->second.access == "write")
    scopes.insert(scopes.end(), product->write_scopes.begin(), product->write_scopes.end());
  std::string resource;
  if (!scopes.empty())
    if (const auto slash = scopes.front().rfind('/'); slash != std::string::npos)
      resource = scopes.front().substr(0, slash);
  return {std::string(provider.id) + "|" + resource, std::move(scopes)};
}

// Without a secret the member is left out altogether, not sent empty.
Form client_form(const Connection& c, const std::optional<std::string>& secret) {
  Form f{{"client_id", c.client_id}};
  if (secret) f.emplace_back("client_secret", *secret);
  return f;
}

// Names and values are both encoded, so an '&' or '=' inside a value cannot split the form. Pairs
// keep their order, and a name given twice is written twice.
std::string form_text(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += form_value(k) + "=" + form_value(v);
  }
  return out;
}

// sodium_init gives 1 when the library is already running, so only a negative result is a failure.
// The caller then gets an empty string.
std::string base64url(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  // The length counts a closing NUL: 32 bytes need 43 characters and so 44 places. The resize
  // below cuts the NUL off again.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string s256(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> identity_from_id_token(std::string_view id_token) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  // The payload runs to the second dot, or to the end when there is none.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  if (sodium_init() < 0) return std::nullopt;
  // Four characters carry three bytes, so a buffer as long as the text is more than enough; n then
  // gives the true length.
  std::string bytes(payload.size(), '\0');
  std::size_t n = 0;
  // With no ignore list and no end pointer, one character outside the alphabet makes the whole
  // decoding fail. That includes '=', which is why the padding was stripped above.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(), payload.size(),
                        nullptr, &n, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  bytes.resize(n);
  auto v = json::parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  // The first claim that holds a string wins, in this order. A claim of another kind is passed
  // over and the next one is tried.
  for (std::string_view claim : {"email", "preferred_username", "upn"})
    if (const json::Value* m = v->as_object().find(claim); m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// ---------------------------------------------------------------- sign-ins waiting for their callback

namespace {

std::mutex& pending_lock() {
  static std::mutex m;
  return m;
}
// To be touched only with pending_lock held. As a static inside a function it is built at first
// use, whatever the order in which other globals start.
std::map<std::string, PendingSignIn>& pending_table() {
  static std::map<std::string, PendingSignIn> t;
  return t;
}
// The caller must hold pending_lock. The cast drops fractions, so 599.9 s counts as 599 and stays,
// while 600 s goes.
void sweep_locked(std::chrono::steady_clock::time_point now) {
  auto& t = pending_table();
  for (auto it = t.begin(); it != t.end();)
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.started).count() > 599)
      it = t.erase(it);
    else
      ++it;
}

// 32 random bytes become 43 characters, the shortest length PKCE allows for a verifier.
// begin_sign_in uses it for the state too.
std::optional<std::string> random_text() {
  std::array<std::uint8_t, 32> bytes{};
  if (!random::random_bytes(bytes)) return std::nullopt;
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// The failure returns come before the table is touched, so a failed start leaves no sign-in
// waiting. The redirect address is kept with the verifier because OAuth wants the same one
// repeated in the token request.
Result<SignInStart, StartFailure> begin_sign_in(std::string_view provider_id, const std::string& redirect_uri) {
  const McpOauthProvider* provider = find_provider(provider_id);
  if (!provider) return std::unexpected(StartFailure{"no such provider: " + std::string(provider_id)});
  auto c = find_connection(std::string(provider_id));
  if (!c)
    return std::unexpected(StartFailure{std::string(provider->label) + " is not set up yet: save its client first"});
  if (c->products.empty()) return std::unexpected(StartFailure{"choose at least one product first"});
  SignInStart out;
  out.scopes = wanted_scopes(*provider, c->access_by_product());
  const ProviderEndpoints e = endpoints(*provider, *c);
  auto verifier = random_text();
  // The state is drawn only if the verifier succeeded. The true in the failure below lets the
  // caller tell a failed random source from a setup mistake.
  auto state = verifier ? random_text() : std::nullopt;
  if (!verifier || !state) return std::unexpected(StartFailure{std::string(kRandomFailed), true});
  if (!e.authorize.starts_with("http://") && !e.authorize.starts_with("https://"))
    return std::unexpected(StartFailure{"the authorize address: " + e.authorize + " is not an http address"});
  std::string scope;
  for (const auto& s : out.scopes) scope += (scope.empty() ? "" : " ") + s;
  // Only the hash of the verifier goes into the address. The verifier itself stays in the pending
  // table until the token request has to show it.
  Form q{{"client_id", c->client_id},
         {"redirect_uri", redirect_uri},
         {"response_type", "code"},
         {"scope", scope},
         {"state", *state},
         {"code_challenge", s256(*verifier)},
         {"code_challenge_method", "S256"}};
  for (const auto& [k, v] : provider->extra_params) q.emplace_back(std::string(k), std::string(v));
  if (c->account) q.emplace_back("login_hint", *c->account);
  // An authorize address that already carries a query is continued with '&'.
  out.url = e.authorize + (e.authorize.find('?') == std::string::npos ? "?" : "&") + form_text(q);
  out.state = *state;
  {
    std::lock_guard lock(pending_lock());
    const auto now = std::chrono::steady_clock::now();
    // Starts sweep as well as claims, so sign-ins that were given up do not pile up in the table.
    sweep_locked(now);
    pending_table()[*state] = PendingSignIn{std::string(provider->id), *verifier, redirect_uri, now};
  }
  return out;
}

// As nothing is swept, a sign-in past its ten minutes that is still in the table counts as
// present.
bool take_pending(const std::string& state) {
  std::lock_guard lock(pending_lock());
  return pending_table().erase(state) > 0;
}

// Finding and erasing happen under one lock, so of two callbacks with the same state only one gets
// the verifier. The sweep comes first so that an expired state is not found.
std::optional<PendingSignIn> claim_pending(const std::string& state) {
  std::lock_guard lock(pending_lock());
  sweep_locked(std::chrono::steady_clock::now());
  auto it = pending_table().find(state);
  if (it == pending_table().end()) return std::nullopt;
  PendingSignIn p = std::move(it->second);
  pending_table().erase(it);
  return p;
}

void age_pending_for_test(const std::string& state, std::chrono::seconds age) {
  std::lock_guard lock(pending_lock());
  if (auto it = pending_table().find(state); it != pending_table().end())
    it->second.started = std::chrono::steady_clock::now() - age;
}

// ---------------------------------------------------------------- token requests

namespace {

// One client serves the whole process. It is made at first use, and a failed start is kept too:
// later calls get null again without another try. The 1 << 20 is the 1 MiB limit that
// token_request names in its message.
const daemon::HttpClient* http_client() {
  static const std::optional<daemon::HttpClient> client =
      daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(30), 1 << 20, daemon::TlsSettings{});
  return client ? &*client : nullptr;
}

std::string status_text(long status, const std::string& reason) {
  return std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

// The pointer leads into the object and is good only as long as that object lives. A missing
// member and one that is not a string both give null.
const std::string* text_of(const json::Object& o, std::string_view k) {
  const json::Value* v = o.find(k);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// With these codes the grant or client itself was turned down, so sending the same form again
// would not help. token_request marks them as not transient.
bool refuses_the_grant(std::string_view error) {
  return error == "invalid_grant" || error == "invalid_client" || error == "consent_required" ||
         error == "unauthorized_client" || error == "interaction_required";
}

}  // namespace

Result<TokenAnswer, TokenFailure> token_request(const std::string& token_url, const Form& form) {
  const daemon::HttpClient* client = http_client();
  if (!client)
    return std::unexpected(TokenFailure{"the token endpoint did not answer: http client: libcurl could not start"});
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = token_url;
  x.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  x.body = form_text(form);
  auto got = client->send(x);
  if (!got) return std::unexpected(TokenFailure{"the token endpoint did not answer: " + got.error().text});
  if (!got->body_whole) return std::unexpected(TokenFailure{"reading the token answer: it is over 1 MiB"});
  auto v = json::parse(got->body);
  // The body is parsed before the status is judged, because a refusal also carries its reason as
  // JSON.
  if (!v || !v->is_object())
    return std::unexpected(TokenFailure{"the token endpoint answered " + status_text(got->status, got->reason) +
                                        " with something that is not JSON"});
  const json::Object& o = v->as_object();
  TokenAnswer a;
  auto take = [&](std::string_view k, std::optional<std::string>& into) {
    if (const std::string* s = text_of(o, k)) into = *s;
  };
  take("access_token", a.access_token);
  take("refresh_token", a.refresh_token);
  take("id_token", a.id_token);
  take("scope", a.scope);
  take("error", a.error);
  take("error_description", a.error_description);
  // A negative, fractional or quoted lifetime leaves the member unset, and store_access_token then
  // applies its default.
  if (const json::Value* e = o.find("expires_in")) {
    if (e->kind() == json::Kind::Uint)
      a.expires_in = e->as_uint();
    else if (e->kind() == json::Kind::Int && e->as_int() >= 0)
      a.expires_in = static_cast<std::uint64_t>(e->as_int());
  }
  // Registered before either return, so the tokens are already known as secrets when the caller
  // gets the answer or the failure.
  for (const auto* secret : {&a.access_token, &a.refresh_token, &a.id_token})
    if (*secret) vault::remember_secret_value(**secret);
  // An error member makes the answer a failure even under a 2xx status.
  if (got->status >= 200 && got->status <= 299 && !a.error) return a;
  TokenFailure f;
  f.sentence = a.error_description ? *a.error_description : a.error ? *a.error : status_text(got->status, got->reason);
  // A 500 without an error code is transient, and so is an unlisted code; "invalid_grant" is not.
  f.transient = !(a.error && refuses_the_grant(*a.error));
  return std::unexpected(std::move(f));
}

// An HTTP status of whatever kind is a value here, not a failure, so the caller has to judge a 400
// itself. Only a request that got no answer fails.
Result<long> revoke_token(const std::string& revoke_url, const std::string& refresh_token) {
  const daemon::HttpClient* client = http_client();
  if (!client) return fail("http client: libcurl could not start");
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = revoke_url;
  x.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  x.body = form_text({{"token", refresh_token}, {"token_type_hint", "refresh_token"}});
  auto got = client->send(x);
  if (!got) return fail(got.error().text);
  return got->status;
}

// ---------------------------------------------------------------- access tokens in memory

namespace {
struct CachedAccessToken {
  std::string token;
  std::chrono::steady_clock::time_point expires;
};
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, CachedAccessToken>& cache() {
  static std::map<std::string, CachedAccessToken> c;
  return c;
}
}  // namespace

// More than 60 s must be left, so that the token does not run out on its way: 61 s is enough, 60 s
// is not. An entry too near its end stays in the map until it is replaced or forgotten.
std::optional<std::string> cached_access_token(const std::string& key) {
  std::lock_guard lock(cache_lock());
  auto it = cache().find(key);
  if (it == cache().end() || it->second.expires - std::chrono::steady_clock::now() <= std::chrono::seconds(60))
    return std::nullopt;
  return it->second.token;
}

void store_access_token(const std::string& key, std::string token, std::optional<std::uint64_t> expires_in) {
  // An unstated lifetime counts as 3000 s. The cap of 2^30 s is about 1.07e18 ns, which a 64-bit
  // nanosecond clock can still add without overflow.
  const auto life =
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(expires_in.value_or(3000), 1u << 30)));
  // Hidden from every log while it is held; the one it replaces no longer.
  vault::remember_secret_value(token);
  std::lock_guard lock(cache_lock());
  auto& held = cache()[key];
  // A new key starts with an empty token, so there is nothing to forget. When the same token is
  // stored again it must stay hidden, hence the comparison.
  if (!held.token.empty() && held.token != token) vault::forget_known_value(held.token);
  held = CachedAccessToken{std::move(token), std::chrono::steady_clock::now() + life};
}

void forget_access_tokens(std::string_view provider_id) {
  std::lock_guard lock(cache_lock());
  // The '|' keeps the match to this provider: "microsoft" takes "microsoft|res" but not
  // "microsoftx".
  const std::string prefix = std::string(provider_id) + "|";
  for (auto it = cache().begin(); it != cache().end();)
    if (it->first == provider_id || it->first.starts_with(prefix)) {
      // This must come before the erase, which destroys the token's text.
      vault::forget_known_value(it->second.token);
      it = cache().erase(it);
    } else
      ++it;
}

// ---------------------------------------------------------------- the vault's entries

namespace {
// Entries are found again by this name alone, so a changed suffix would leave values already
// stored out of reach.
std::string secret_name(std::string_view provider, SecretKind kind) {
  return std::string(provider) + (kind == SecretKind::ClientSecret ? "-client-secret" : "-refresh-token");
}
}  // namespace

Status secret_put(std::string_view provider, SecretKind kind, const std::string& value) {
  // Done before the vault is asked, so the value is registered even when the vault refuses it.
  vault::remember_secret_value(value);
  auto put = vault::put_secret(std::nullopt, std::string(kVaultService), secret_name(provider, kind), value);
  if (!put) return fail("the vault would not keep it: " + put.error().message);
  return {};
}

// No entry is a success without a value; an entry that cannot be revealed is an error. Callers can
// so tell a secret never saved from one that cannot be read.
Result<std::optional<std::string>> secret_get(std::string_view provider, SecretKind kind) {
  auto e = vault::find_entry(std::nullopt, std::string(kVaultService), secret_name(provider, kind));
  if (!e) return std::optional<std::string>{};
  auto v = vault::reveal_value(*e);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// A missing entry counts as deleted, so the call can be repeated. remove_entry gives a reason only
// when it failed.
Status secret_delete(std::string_view provider, SecretKind kind) {
  auto e = vault::find_entry(std::nullopt, std::string(kVaultService), secret_name(provider, kind));
  if (!e) return {};
  if (auto bad = vault::remove_entry(*e)) return fail(*bad);
  return {};
}

bool secret_has(std::string_view provider, SecretKind kind) {
  return vault::find_entry(std::nullopt, std::string(kVaultService), secret_name(provider, kind)).has_value();
}

}  // namespace rez::mcp_oauth
