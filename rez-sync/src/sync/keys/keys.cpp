/*
 * Makes and uses Ed25519 keys through libsodium and turns them into text. Only the seed and public
 * key are kept in a KeyPair; the 64-byte secret key libsodium wants is built on the stack when
 * needed and wiped afterwards. The public text is strict base64 behind a prefix, so parsing it
 * goes through the same decoder as the engine's other base64. The functions that call libsodium's
 * signing or base64 first make sure it is initialised, so callers need no set-up call.
 */
#include "sync/keys/keys.hpp"

#include <sodium.h>

#include <cstdlib>

#include "store/digest/digest.hpp"

namespace rez::keys {

namespace {

// The static runs sodium_init once, even with several threads arriving together. A result of 1
// means it was already initialised and counts as ready.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // nothing sound can be signed without it
}

std::string_view as_view(const std::array<std::uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

}  // namespace

// Wipes only the local seed; the returned pair carries its own copy.
KeyPair generate() {
  Seed seed{};
  store::digest::random_bytes(seed);
  KeyPair k = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

KeyPair from_seed(const Seed& seed) {
  ensure_sodium();
  KeyPair k;
  k.seed = seed;
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), secret, seed.data());
  // Nothing is lost by wiping it, as sign can rebuild it from the seed and the public key.
  sodium_memzero(secret, sizeof secret);
  return k;
}

// The two halves of the pair must belong together, as from_seed makes them; a signature from a
// mismatched pair does not verify.
std::string sign(const KeyPair& key, std::string_view message) {
  ensure_sodium();
  // libsodium's secret key is the seed followed by the public key; the
  // expanded scalar lives only inside the call.
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  std::copy(key.seed.begin(), key.seed.end(), secret);
  std::copy(key.public_key.begin(), key.public_key.end(), secret + key.seed.size());
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret);
  sodium_memzero(secret, sizeof secret);
  return sig;
}

bool verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  // The length is checked first because libsodium reads 64 bytes from the pointer whatever the
  // view's size.
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

std::string public_text(const PublicKey& key) { return "ed25519:" + base64(as_view(key), false); }

std::optional<PublicKey> parse_public_text(std::string_view text) {
  constexpr std::string_view prefix = "ed25519:";
  if (!text.starts_with(prefix)) return std::nullopt;
  auto bytes = from_base64(text.substr(prefix.size()), false);
  // 43 characters decode to 32 bytes; 42 would give 31 and 44 would give 33, and both are refused
  // here.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// Keeps 32 of the 256 hash bits, so the id is a short name and two keys could share one.
std::string device_id(const PublicKey& key) { return store::digest::hex(store::digest::sha256(as_view(key))).substr(0, 8); }

std::string base64(std::string_view bytes, bool padded) {
  ensure_sodium();
  const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The length counts the closing NUL: "fo" with padding needs 5, and 4 remain after the resize
  // below. Even empty input gives 1, so the subtraction cannot wrap.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> from_base64(std::string_view text, bool padded) {
  ensure_sodium();
  const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // Padded text comes in whole groups of four. Without padding a remainder of one is impossible,
  // since a single character holds 6 bits and cannot fill a byte.
  if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1) return std::nullopt;
  // Room for the full groups plus a partial one: 43 characters give 10 * 3 + 3 = 33 bytes, enough
  // for the 32 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Leftover bits that are not zero, a wrong padding or a character outside
  // the alphabet all fail here; `end` shows whether the whole text was read.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, variant) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace rez::keys
