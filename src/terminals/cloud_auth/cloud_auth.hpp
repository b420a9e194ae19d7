#pragma once
// This machine's sign-in to the hosted identity service: the saved session
// in the system keychain (service "app.mossgate.rez", account "session"),
// short-lived bearer tokens (JWTs) minted from it for every call that acts
// as the signed-in person, the back-off after refused mints, forgetting the
// sign-in, and the account's role kept for 20 s. The browser sign-in flow
// that stores the session lives elsewhere. A JWT is never logged.
//
// Every call here may block on the network or the keychain: run them on the
// blocking pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.hpp"

namespace rez::keychain {
class Keychain;
}

namespace rez::cloud_auth {

inline constexpr std::string_view kKeychainService = "app.mossgate.rez";
inline constexpr std::string_view kKeychainAccount = "session";
inline constexpr std::string_view kBuiltinIdentityUrl = "https://id.mossgate.dev";

// REZ_IDENTITY_URL without trailing "/", else the built-in address.
std::string identity_base_url();

// The mint: the JWT, the session gone (the service no longer takes it), or
// a failure's sentence.
struct SessionGone {};
using MintResult = std::variant<std::string, SessionGone, Error>;
MintResult mint_jwt(std::string_view session);

// The saved session in the keychain (service "app.mossgate.rez", account
// "session"): a stateless forwarder to the keychain given (the process's
// own when none). A keychain failure is its sentence for the person; a
// missing session is none, not a failure.
class SessionStore {
 public:
  explicit SessionStore(keychain::Keychain* keychain = nullptr) : keychain_(keychain) {}
  Result<void> save(std::string_view token) const;
  // May be answered from the keychain's short-lived cache.
  Result<std::optional<std::string>> load() const;
  Result<void> clear() const;
  // Always asks the store itself: sees a session another process saved.
  Result<std::optional<std::string>> load_fresh() const;

 private:
  keychain::Keychain& keychain() const;
  keychain::Keychain* keychain_;
};
Result<void> keyring_session_save(std::string_view token);
Result<std::optional<std::string>> keyring_session();
Result<void> keyring_session_clear();
Result<std::optional<std::string>> keyring_session_fresh();

// The code of a finished browser sign-in and its PKCE verifier exchanged
// for the session token: POST /native/token {"code", "code_verifier"}.
Result<std::string> exchange_code(std::string_view code, std::string_view verifier);
// Forgets what was worked out from the former session (the account's role,
// the mint back-off); the saved session itself stays.
void reset_cached_identity();
// A fresh JWT for a new session; the mint's sentence on failure (a dead
// session reads "the sign-in was refused").
Result<std::string> refresh_identity(std::string_view session);

// The process-wide sign-in event channel: announce_signed_in tells every
// listener, on the calling thread, that a sign-in has just completed (its
// session saved). A listener that throws is skipped.
void listen_signed_in(std::function<void()> listener);
void announce_signed_in();

// The signed-in identity: none when nobody is signed in, else a fresh JWT;
// the failure's sentence when it cannot be worked out.
Result<std::optional<std::string>> current_identity();

// Clears the saved sign-in and what depends on the account.
void forget_sign_in();

// The role of the signed-in account, read from the current token's claims
// and kept 20 s; failures are never kept.
struct SuperAdmin {};
struct Role {
  std::string name;
};
struct RoleFailed {
  std::string message;
};
using AccountRole = std::variant<SuperAdmin, Role, RoleFailed>;
AccountRole current_role();
void forget_role();
// The role claim of a JWT's claims part: "user" when it cannot be read.
std::string role_of_token(std::string_view jwt);

// The mint back-off: consecutive refusals of one session (by the SHA-256 of
// its text) wait 30 s × 2^(n−1), at most 15 minutes, before the next ask.
struct Backoff {
  std::string key;
  std::int64_t first_ms = 0, last_ms = 0, retry_at_ms = 0;
  std::uint32_t count = 0;
  std::uint16_t status = 0;
};
// Records a failure at `now`; the count after it.
std::uint32_t backoff_record(std::string_view session, std::uint16_t status, std::int64_t now);
// The record that refuses this session at `now`, if any (another session's
// record is dropped).
std::optional<Backoff> backoff_refusing(std::string_view session, std::int64_t now);
void backoff_clear();
// The refusal record of this session, whether or not its wait is over
// (another session's record is dropped).
std::optional<Backoff> backoff_of(std::string_view session);

}  // namespace rez::cloud_auth
