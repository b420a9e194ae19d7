#pragma once
// Verifying the identity tokens (ES256 JSON Web Tokens) the hosted identity
// service signs: against its published P-256 keys, kept in memory and in
// jwks.json of the configuration folder, fetched again when a token names a
// key not known yet, at most once every 5 seconds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace rez::identity {

struct Claims {
  std::string sub;
  std::optional<std::string> email;
  std::string role;
  std::int64_t exp = 0;
};

// 1 unreadable (or no kid, or another check), 2 unknown key, 3 bad
// signature, 4 expired.
enum class Outcome : std::uint8_t { Unreadable = 1, UnknownKey = 2, BadSignature = 3, Expired = 4 };

class PublicKey;
using KeyMap = std::map<std::string, std::shared_ptr<const PublicKey>, std::less<>>;

// The usable keys of a key-set document: EC P-256 entries with a kid and
// both coordinates; a later kid replaces an earlier; nothing for bad text.
KeyMap parse_key_set(std::string_view text);

// $XDG_CONFIG_HOME (else ~/.config)/rez-zevireru/jwks.json.
std::filesystem::path key_cache_path();
// REZ_IDENTITY_JWKS_URL trimmed when not blank, else the identity service's
// base + "/api/auth/jwks".
std::optional<std::string> key_set_url();

class Verifier {
 public:
  Verifier(std::optional<std::string> url, std::filesystem::path cache);
  // The claims, or the outcome: with the cached keys only (none: the key is
  // unknown).
  std::optional<std::variant<Claims, Outcome>> verify_with_cached_keys(std::string_view token, std::string_view kid);
  // Blocking: may fetch the key set and write the cache file.
  std::variant<Claims, Outcome> verify_token(std::string_view token);

  // Tests move the clock the fetch gate and the expiry read.
  std::function<std::int64_t()> now_ms;

 private:
  std::optional<std::string> url_;
  std::filesystem::path cache_;
  std::shared_mutex keys_mu_;
  KeyMap keys_;
  std::mutex fetch_mu_;
  std::int64_t last_fetch_ms_ = 0;
};

// The process's verifier: start-up installs it (key_set_url(),
// key_cache_path()); none before that. Installing again replaces it, and a
// reader keeps the one it took until it lets go.
void install_verifier(std::shared_ptr<Verifier> v);
std::shared_ptr<Verifier> installed_verifier();

}  // namespace rez::identity
