/*
 * Turns the session saved in the keychain into short-lived JWTs and works out from them who is
 * signed in and with what role. current_identity reads the session, stops early while the back-off
 * refuses it, and otherwise lets the answer of mint_jwt decide between returning a token,
 * reporting a failure and forgetting the sign-in. current_role builds on that and keeps its answer
 * for a while. Back-off, role and listeners are process-wide, each behind its own mutex. A new
 * session comes from exchange_code, which stores nothing: saving it, resetting the cached state
 * and announcing it are separate calls.
 */
#include "terminals/cloud_auth/cloud_auth.hpp"

#include <mutex>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/remote/owner.hpp"
#include "service/daemon/http_client.hpp"
#include "service/keychain/keychain.hpp"
#include "service/site/site.hpp"
#include "store/digest/digest.hpp"
#include "terminals/cloud_auth/jwt.hpp"

namespace rez::cloud_auth {

namespace {

constexpr std::chrono::seconds kAuthLimit{15};

// One record for the whole process, so only one session at a time can be in back-off.
std::mutex g_backoff_lock;
std::optional<Backoff> g_backoff;

// The time the role was kept, in Unix milliseconds, and the role itself; a RoleFailed is never put
// here.
std::mutex g_role_lock;
std::optional<std::pair<std::int64_t, AccountRole>> g_role;

std::string auth_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return {};
  }
}

// A status without a known phrase stands alone: 503 gives "503 Service Unavailable", 418 gives
// "418".
std::string auth_status_text(long status) {
  std::string r = auth_reason(status);
  return r.empty() ? std::to_string(status) : std::to_string(status) + " " + r;
}

// The session's key in the back-off: never the session itself.
std::string auth_key(std::string_view session) { return store::digest::sha256_hex(session); }

}  // namespace

std::string identity_base_url() {
  std::string v = env::text("REZ_IDENTITY_URL").value_or("");
  if (text::trim(v).empty()) return std::string(kBuiltinIdentityUrl);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Asks the service without looking at the back-off first; a caller that must respect the wait
// checks backoff_refusing itself, as current_identity does. It does update the back-off: a 401
// that is not a dead session is recorded, and a usable token clears the record.
MintResult mint_jwt(std::string_view session) {
  const std::string base = identity_base_url();
  auto checked = site::check_setting_address("REZ_IDENTITY_URL", base);
  if (!checked) return Error{checked.error().message};
  auto client = daemon::HttpClient::make(kAuthLimit, kAuthLimit, 1 << 20, daemon::TlsSettings{});
  if (!client) return Error{"could not set up the HTTP client"};
  daemon::HttpExchange x;
  x.url = base + "/api/auth/token";
  x.headers = {{"authorization", "Bearer " + std::string(session)}};
  auto got = client->send(x);
  if (!got) return Error{got.error().text};
  const long status = got->status;
  if (status == 401) {
    if (auto body = json::parse(got->body); body && body->is_object())
      if (const json::Value* c = body->find("code"); c && c->is_string()) {
        // These codes mean the session itself is dead, so no back-off is recorded and the caller
        // decides what to forget. Any other 401, including one with an unreadable body, counts as
        // a refusal that may pass.
        const std::string& code = c->as_string();
        if (code == "SESSION_EXPIRED" || code == "SESSION_REVOKED" || code == "TOKEN_EXPIRED" ||
            code == "TOKEN_REVOKED" || code == "BANNED_USER" || code == "USER_BANNED")
          return SessionGone{};
      }
    const std::uint32_t n = backoff_record(session, 401, clock::now_unix_ms());
    if (n <= 1) return Error{"could not mint a JWT: HTTP 401 Unauthorized"};
    return Error{"could not mint a JWT: the mossgate cloud refused the saved sign-in (HTTP 401, " + std::to_string(n) +
                 " in a row). Sign in again to clear it."};
  }
  // Failures other than 401 leave the back-off as it was, so the next call may ask again at once.
  if (status < 200 || status > 299) return Error{"could not mint a JWT: HTTP " + auth_status_text(status)};
  auto body = json::parse(got->body);
  if (!body) return Error{body.error().text()};
  const json::Value* token = body->find("token");
  if (!token || !token->is_string()) return Error{"missing field `token`"};
  if (token->as_string().empty()) return Error{"the JWT endpoint returned an empty token"};
  // Cleared only once a non-empty token is in hand; a 2xx answer without one keeps the count of
  // refusals.
  backoff_clear();
  // The signed-in account owns remote access to this machine.
  if (auto parts = jwt_split(token->as_string()))
    if (auto claims = jwt_json(parts->claims))
      if (const json::Value* sub = claims->find("sub"); sub && sub->is_string()) remote::set_owner_sub(sub->as_string());
  return token->as_string();
}

// Asks for at most two mints: one with the saved session and, if that one is gone, one with a
// different session found by a fresh read of the keychain.
Result<std::optional<std::string>> current_identity() {
  auto saved = keychain::get(kKeychainService, kKeychainAccount);
  // A session without a system keyring holds no saved sign-in: nobody is
  // signed in here.
  if (!saved && saved.error().kind == keychain::ErrorKind::NoKeyring) return std::optional<std::string>();
  if (!saved) return fail(keychain::error_text(saved.error()));
  if (!*saved) return std::optional<std::string>();
  const std::string session = **saved;
  const std::int64_t now = clock::now_unix_ms();
  if (auto refused = backoff_refusing(session, now)) {
    // Rounded up to whole seconds, so 1 ms left reads "1 s" and 29001 ms reads "30 s", never "0
    // s".
    const std::int64_t secs = (refused->retry_at_ms - now + 999) / 1000;
    if (refused->count <= 1)
      return fail("could not mint a JWT: HTTP " + std::to_string(refused->status) +
                             " Unauthorized a moment ago; not asking again for " + std::to_string(secs) + " s");
    return fail("could not mint a JWT: the mossgate cloud refused the saved sign-in (HTTP " +
                           std::to_string(refused->status) + ", " + std::to_string(refused->count) +
                           " in a row); not asking again for " + std::to_string(secs) +
                           " s. Sign in again to clear it.");
  }
  auto minted = mint_jwt(session);
  if (auto* jwt = std::get_if<std::string>(&minted)) return std::optional<std::string>(*jwt);
  if (auto* e = std::get_if<Error>(&minted)) return fail(e->message);
  // The session is gone, unless another sign-in replaced it meanwhile.
  auto fresh = keychain::get_fresh(kKeychainService, kKeychainAccount);
  if (!fresh) return fail(keychain::error_text(fresh.error()));
  // The first read may have come from the keychain's cache, so the sign-in is forgotten only if
  // the fresh read finds nothing or the same dead session. Without this check, a session just
  // saved by another process would be deleted.
  if (!*fresh || **fresh == session) {
    forget_sign_in();
    return std::optional<std::string>();
  }
  auto again = mint_jwt(**fresh);
  if (auto* jwt = std::get_if<std::string>(&again)) return std::optional<std::string>(*jwt);
  if (auto* e = std::get_if<Error>(&again)) return fail(e->message);
  forget_sign_in();
  return std::optional<std::string>();
}

// The result of the keychain removal is ignored, so the back-off, the remote owner and the role
// are reset even when the entry could not be removed.
void forget_sign_in() {
  backoff_clear();
  (void)keychain::remove(kKeychainService, kKeychainAccount);
  remote::set_owner_sub(std::nullopt);
  forget_role();
}

std::string role_of_token(std::string_view jwt) {
  auto parts = jwt_split(jwt);
  if (!parts) return "user";
  auto claims = jwt_json(parts->claims);
  if (!claims) return "user";
  if (const json::Value* r = claims->find("role"); r && r->is_string()) return r->as_string();
  return "user";
}

AccountRole current_role() {
  {
    // This lock must end before current_identity runs: that call can block on the network, and it
    // may reach forget_sign_in and so forget_role, which takes the same non-recursive mutex.
    std::lock_guard lock(g_role_lock);
    // Whole seconds are compared: an age of 19999 ms divides to 19 and is still served, 20000 ms
    // gives 20 and the role is read again.
    if (g_role && (clock::now_unix_ms() - g_role->first) / 1000 <= 19) return g_role->second;
  }
  auto id = current_identity();
  if (!id) return RoleFailed{id.error().message};
  if (!*id) return RoleFailed{"nobody is signed in"};
  const std::string role = role_of_token(**id);
  // The match is exact and case-sensitive: "Super-Admin" becomes an ordinary Role with that name.
  AccountRole answer = role == "super-admin" ? AccountRole(SuperAdmin{}) : AccountRole(Role{role});
  std::lock_guard lock(g_role_lock);
  g_role = std::pair{clock::now_unix_ms(), answer};
  return answer;
}

void forget_role() {
  std::lock_guard lock(g_role_lock);
  g_role.reset();
}

std::uint32_t backoff_record(std::string_view session, std::uint16_t status, std::int64_t now) {
  const std::string key = auth_key(session);
  std::lock_guard lock(g_backoff_lock);
  if (g_backoff && g_backoff->key == key) {
    // A refusal that arrives during the wait, say from a call already under way, neither raises
    // the count nor extends the wait.
    if (now < g_backoff->retry_at_ms) return g_backoff->count;
    // Stops at the largest value instead of wrapping to 0.
    if (g_backoff->count < 0xFFFFFFFFu) ++g_backoff->count;
  } else {
    // The retry time of 0 is only a placeholder; it is set below, as for a repeated refusal.
    g_backoff = Backoff{key, now, now, 0, 1, status};
  }
  Backoff& b = *g_backoff;
  b.last_ms = now;
  b.status = status;
  // The first refusal shifts by 0 and waits 30000 ms, the second by 1 and waits 60000, the fifth
  // by 4 and waits 480000; the sixth would be 960000 and is cut to 900000. Limiting the shift to
  // 10 keeps it valid however high the count climbs.
  const std::uint32_t shift = std::min<std::uint32_t>(b.count - 1, 10);
  b.retry_at_ms = now + std::min<std::int64_t>(30000ll << shift, 900000);
  return b.count;
}

// Not a pure lookup: asking about one session erases the record of another, whose count then
// starts again at 1.
std::optional<Backoff> backoff_of(std::string_view session) {
  const std::string key = auth_key(session);
  std::lock_guard lock(g_backoff_lock);
  if (g_backoff && g_backoff->key != key) g_backoff.reset();
  return g_backoff;
}

std::optional<Backoff> backoff_refusing(std::string_view session, std::int64_t now) {
  auto record = backoff_of(session);
  // The wait ends exactly at retry_at_ms: at that millisecond the session may be tried again.
  if (record && now < record->retry_at_ms) return record;
  return std::nullopt;
}

void backoff_clear() {
  std::lock_guard lock(g_backoff_lock);
  g_backoff.reset();
}

}  // namespace rez::cloud_auth

namespace rez::cloud_auth {

keychain::Keychain& SessionStore::keychain() const { return keychain_ ? *keychain_ : keychain::global(); }

Result<void> SessionStore::save(std::string_view token) const {
  auto done = keychain().set(kKeychainService, kKeychainAccount, token);
  if (!done) return fail(keychain::error_text(done.error()));
  return {};
}

Result<std::optional<std::string>> SessionStore::load() const {
  auto got = keychain().get(kKeychainService, kKeychainAccount);
  if (!got) return fail(keychain::error_text(got.error()));
  return std::move(*got);
}

// Removes only the keychain entry; unlike forget_sign_in, it leaves the back-off, the remote owner
// and the kept role alone.
Result<void> SessionStore::clear() const {
  auto done = keychain().remove(kKeychainService, kKeychainAccount);
  if (!done) return fail(keychain::error_text(done.error()));
  return {};
}

Result<std::optional<std::string>> SessionStore::load_fresh() const {
  auto got = keychain().get_fresh(kKeychainService, kKeychainAccount);
  if (!got) return fail(keychain::error_text(got.error()));
  return std::move(*got);
}

Result<void> keyring_session_save(std::string_view token) { return SessionStore().save(token); }
Result<std::optional<std::string>> keyring_session() { return SessionStore().load(); }
Result<void> keyring_session_clear() { return SessionStore().clear(); }
Result<std::optional<std::string>> keyring_session_fresh() { return SessionStore().load_fresh(); }

Result<std::string> exchange_code(std::string_view code, std::string_view verifier) {
  const std::string base = identity_base_url();
  auto checked = site::check_setting_address("REZ_IDENTITY_URL", base);
  if (!checked) return fail(checked.error().message);
  auto client = daemon::HttpClient::make(kAuthLimit, kAuthLimit, 1 << 20, daemon::TlsSettings{});
  if (!client) return fail("could not set up the HTTP client");
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = base + "/native/token";
  x.headers = {{"content-type", "application/json"}};
  json::Object body;
  body.push_back("code", std::string(code));
  body.push_back("code_verifier", std::string(verifier));
  x.body = json::write(json::Value(std::move(body)));
  auto got = client->send(x);
  if (!got) return fail(got.error().text);
  if (got->status < 200 || got->status > 299) return fail("token exchange failed: HTTP " + std::to_string(got->status));
  auto answer = json::parse(got->body);
  if (!answer) return fail(answer.error().text());
  const json::Value* token = answer->find("token");
  // A missing token, one that is not a string and an empty one all end in the same sentence.
  if (!token || !token->is_string() || token->as_string().empty())
    return fail("token exchange returned an empty token");
  return token->as_string();
}

namespace {
std::mutex g_sign_in_listeners_mu;
std::vector<std::function<void()>> g_sign_in_listeners;
}  // namespace

void listen_signed_in(std::function<void()> listener) {
  std::lock_guard lk(g_sign_in_listeners_mu);
  g_sign_in_listeners.push_back(std::move(listener));
}

void announce_signed_in() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lk(g_sign_in_listeners_mu);
    // Copied so that the listeners run without the lock: one that calls listen_signed_in does not
    // deadlock, and what it adds is first heard at the next announcement.
    listeners = g_sign_in_listeners;
  }
  for (const auto& l : listeners) try {
      l();
    } catch (...) {
    }
}

void reset_cached_identity() {
  backoff_clear();
  forget_role();
}

// Goes straight to the mint, even during a back-off wait, and a dead session is only reported
// here, not removed from the keychain.
Result<std::string> refresh_identity(std::string_view session) {
  auto minted = mint_jwt(session);
  if (auto* jwt = std::get_if<std::string>(&minted)) return std::move(*jwt);
  if (auto* e = std::get_if<Error>(&minted)) return fail(e->message);
  return fail("the sign-in was refused");
}

}  // namespace rez::cloud_auth
