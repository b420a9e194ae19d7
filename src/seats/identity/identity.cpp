/*
 * Checks ES256 identity tokens against a set of public keys that is held in memory, kept in a
 * cache file and fetched again when a token names an unknown key. A token is first tried with the
 * keys at hand; only an unknown key id leads to a download, after which it is tried once more. One
 * lock guards the key map and another lets a single thread fetch at a time, so tokens with known
 * keys need not wait for the network. A process-wide slot holds the verifier in use.
 */
#include "seats/identity/identity.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"
#include "terminals/cloud_auth/jwt.hpp"

namespace rez::identity {

// Owns the OpenSSL key and frees it with the last shared pointer to it.
class PublicKey {
 public:
  explicit PublicKey(EVP_PKEY* k) : key_(k, &EVP_PKEY_free) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

namespace {

// Least time between two fetches, so a stream of tokens with made-up key ids cannot cause a
// download each.
constexpr std::int64_t kFetchGapMs = 5000;
// Allowance for clocks that disagree: a token with exp 1000 still passes at 1060 and is expired at
// 1061.
constexpr std::int64_t kLeewaySecs = 60;
constexpr std::chrono::seconds kFetchLimit{10};

// Builds a public key from the two raw coordinates; null when a length is wrong, OpenSSL refuses
// or the point is off the curve.
std::shared_ptr<const PublicKey> p256_key(const std::string& x, const std::string& y) {
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The leading 0x04 marks an uncompressed point, 65 bytes in all. The builder refers to this
  // string without copying it, so it must live until the parameters are made.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok || !key) return nullptr;
  // The point must lie on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool on_curve = check && EVP_PKEY_public_check(check) > 0;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::make_shared<PublicKey>(key);
}

// The raw r||s signature of ES256 as the DER form OpenSSL verifies.
std::optional<std::string> der_signature(const std::string& raw) {
  // r and s are 32 bytes each, and the split below relies on exactly 64.
  if (raw.size() != 64) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // On success the signature object takes over r and s, so they are freed separately only in this
  // failure branch.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the output itself, so it has to be released
  // with OPENSSL_free.
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool signature_matches(const PublicKey& key, std::string_view signed_text, const std::string& der) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for an error,
  // so only an exact 1 is accepted.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                   reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The order matters: the algorithm is fixed first, the signature checked next, and the claims are
// parsed only after it matches. An expired token with a wrong signature is therefore reported as
// BadSignature.
std::variant<Claims, Outcome> verify_with_key(const PublicKey& key, std::string_view token, std::int64_t now_secs) {
  auto parts = cloud_auth::jwt_split(token);
  if (!parts) return Outcome::Unreadable;
  auto header = cloud_auth::jwt_json(parts->header);
  if (!header) return Outcome::Unreadable;
  const json::Value* alg = header->find("alg");
  // The token does not get to choose how it is checked: "none" or an HMAC algorithm stops here.
  if (!alg || !alg->is_string() || alg->as_string() != "ES256") return Outcome::Unreadable;
  auto raw = cloud_auth::b64url_decode(parts->signature);
  if (!raw) return Outcome::Unreadable;
  auto der = der_signature(*raw);
  if (!der) return Outcome::BadSignature;
  if (!signature_matches(key, parts->signed_text, *der)) return Outcome::BadSignature;
  auto claims = cloud_auth::jwt_json(parts->claims);
  if (!claims) return Outcome::Unreadable;
  const json::Value* exp = claims->find("exp");
  std::int64_t e = 0;
  double f = 0;
  // exp may be an integer or a fraction; a fraction loses its decimals, so 1000.9 counts as 1000.
  // A token without a numeric exp is refused.
  if (!exp || !(exp->get_i64(e) || (exp->get_f64(f) && (e = static_cast<std::int64_t>(f), true))))
    return Outcome::Unreadable;
  if (now_secs > e + kLeewaySecs) return Outcome::Expired;
  Claims c;
  c.exp = e;
  // These claims are optional: one that is missing or not a string leaves its field as it was,
  // without failing the token.
  if (const json::Value* s = claims->find("sub"); s && s->is_string()) c.sub = s->as_string();
  if (const json::Value* m = claims->find("email"); m && m->is_string()) c.email = m->as_string();
  if (const json::Value* r = claims->find("role"); r && r->is_string()) c.role = r->as_string();
  return c;
}

// https, or http only to this machine.
bool fetchable(const std::string& url) {
  std::string_view rest = url;
  bool plain = false;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    plain = true;
  } else {
    return false;
  }
  if (!plain) return true;
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // An IPv6 address contains colons itself, so it is cut at its closing bracket and not at the
  // first colon. Without a closing bracket the host becomes empty and is refused.
  if (host.starts_with("[")) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

std::mutex g_slot_lock;
std::shared_ptr<Verifier> g_slot;

}  // namespace

// An entry that is unsuitable is passed over and the rest are kept, so a set may also hold other
// key types. Text that cannot be used gives an empty map, and of two entries with the same kid the
// later wins.
KeyMap parse_key_set(std::string_view text) {
  KeyMap out;
  auto doc = json::parse(text);
  if (!doc) return out;
  const json::Value* keys = doc->find("keys");
  if (!keys || !keys->is_array()) return out;
  for (const auto& k : keys->as_array()) {
    auto str = [&](const char* name) -> std::optional<std::string> {
      const json::Value* v = k.find(name);
      if (!v || !v->is_string()) return std::nullopt;
      return v->as_string();
    };
    auto kty = str("kty"), crv = str("crv"), kid = str("kid"), x = str("x"), y = str("y");
    if (!kty || *kty != "EC" || !crv || *crv != "P-256" || !kid || !x || !y) continue;
    auto xb = cloud_auth::b64url_decode(*x), yb = cloud_auth::b64url_decode(*y);
    if (!xb || !yb) continue;
    if (auto key = p256_key(*xb, *yb)) out.insert_or_assign(*kid, std::move(key));
  }
  return out;
}

std::filesystem::path key_cache_path() { return paths::xdg_config_home() / "rez-zevireru" / "jwks.json"; }

std::optional<std::string> key_set_url() {
  // A blank override counts as unset.
  if (auto v = env::text("REZ_IDENTITY_JWKS_URL"); v && !text::trim(*v).empty()) return std::string(text::trim(*v));
  return cloud_auth::identity_base_url() + "/api/auth/jwks";
}

Verifier::Verifier(std::optional<std::string> url, std::filesystem::path cache)
    : now_ms([] { return clock::now_unix_ms(); }), url_(std::move(url)), cache_(std::move(cache)) {
  // Keys saved by an earlier run let tokens be checked without a fetch; a cache that cannot be
  // read just leaves the map empty.
  if (auto got = filesys::read_regular(cache_, 1 << 20, false); got.bytes) keys_ = parse_key_set(*got.bytes);
  // Lies further back than the fetch gap, so the first unknown key may be fetched straight away.
  last_fetch_ms_ = now_ms() - 10000;
}

// None means the key id is not in the map, which is the only case that calls for a fetch; a failed
// check comes back as an Outcome.
std::optional<std::variant<Claims, Outcome>> Verifier::verify_with_cached_keys(std::string_view token,
                                                                               std::string_view kid) {
  std::shared_ptr<const PublicKey> key;
  {
    std::shared_lock lock(keys_mu_);
    auto it = keys_.find(kid);
    if (it == keys_.end()) return std::nullopt;
    // The copied pointer keeps the key alive after the lock is released, even if a fetch replaces
    // the map meanwhile.
    key = it->second;
  }
  return verify_with_key(*key, token, now_ms() / 1000);
}

std::variant<Claims, Outcome> Verifier::verify_token(std::string_view token) {
  auto parts = cloud_auth::jwt_split(token);
  if (!parts) return Outcome::Unreadable;
  auto header = cloud_auth::jwt_json(parts->header);
  const json::Value* kidv = header ? header->find("kid") : nullptr;
  if (!kidv || !kidv->is_string()) return Outcome::Unreadable;
  const std::string kid = kidv->as_string();
  if (auto r = verify_with_cached_keys(token, kid)) return *r;
  {
    std::lock_guard gate(fetch_mu_);
    bool known = false;
    {
      // Another thread may have fetched this key while this one waited for the gate, so the map is
      // looked at again before going to the network.
      std::shared_lock lock(keys_mu_);
      known = keys_.contains(kid);
    }
    if (!known) {
      const std::int64_t now = now_ms();
      if (now - last_fetch_ms_ < kFetchGapMs) return Outcome::UnknownKey;
      // Set before the attempt, so a failed fetch also starts the gap: after one at 0 ms, an
      // unknown key at 4999 ms is turned away and one at 5000 ms may fetch.
      last_fetch_ms_ = now;
      if (!url_ || !fetchable(*url_)) return Outcome::UnknownKey;
      auto client = daemon::HttpClient::make(kFetchLimit, kFetchLimit, 1 << 20, daemon::TlsSettings{});
      if (!client) return Outcome::UnknownKey;
      daemon::HttpExchange x;
      x.url = *url_;
      auto got = client->send(x);
      if (!got || got->status < 200 || got->status > 299 || !got->body_whole) return Outcome::UnknownKey;
      KeyMap fresh = parse_key_set(got->body);
      // An answer without a usable key must not wipe out the keys already held.
      if (fresh.empty()) return Outcome::UnknownKey;
      {
        std::unique_lock lock(keys_mu_);
        // The whole map is replaced, so keys the service no longer lists stop being accepted.
        keys_ = std::move(fresh);
      }
      std::error_code ec;
      // Saving is best effort: the new keys are already in use, and a failed write only means the
      // next start lacks them. The body is stored as received, since the constructor parses the
      // same format.
      std::filesystem::create_directories(cache_.parent_path(), ec);
      (void)paths::write_atomic(cache_, got->body, 0600);
    }
  }
  if (auto r = verify_with_cached_keys(token, kid)) return *r;
  return Outcome::UnknownKey;
}

// Replaces the current verifier; threads that already hold the old one can finish with it.
void install_verifier(std::shared_ptr<Verifier> v) {
  std::lock_guard lock(g_slot_lock);
  g_slot = std::move(v);
}

// Returns a shared copy, so the verifier outlives a later replacement while in use. Null until one
// is installed.
std::shared_ptr<Verifier> installed_verifier() {
  std::lock_guard lock(g_slot_lock);
  return g_slot;
}

}  // namespace rez::identity
