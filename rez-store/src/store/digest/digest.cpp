/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or piece by piece through a
 * context, and passes random bytes on. Both hashing routes share one algorithm object, and
 * failures end in the fault handler instead of reaching the caller as a value.
 */
#include "store/digest/digest.hpp"

#include <openssl/evp.h>

#include "base/fault/fault.hpp"
#include "base/random/random.hpp"

namespace rez::store::digest {

namespace {
// The algorithm fetched once: a digest that names EVP_sha256() looks it up
// in the provider tables on every call, which costs more than hashing a
// short text.
const EVP_MD* sha256_md() {
  // Initialized once, even with several threads, and kept for the life of the process. If the
  // fetch fails, the built-in EVP_sha256() takes its place.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}
}  // namespace

Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int len = 0;
  REZ_ASSERT(EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, sha256_md(), nullptr) == 1,
             "SHA-256 is not available");
  return d;
}

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : d) {
    // The high four bits come first, so the byte 0xa5 becomes "a5" and 32 bytes become 64 digits.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

namespace {
[[noreturn]] void no_sha256() {
  fault::assertion_failed("sha256_md()", __FILE__, __LINE__, "SHA-256 is not available");
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) no_sha256();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) no_sha256();
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  // A finalized context accepts no more data, so it is initialized again for the next message.
  // Calling this with no update gives the digest of empty input.
  if (EVP_DigestFinal_ex(c, d.data(), &len) != 1 || EVP_DigestInit_ex(c, sha256_md(), nullptr) != 1) no_sha256();
  return d;
}

void random_bytes(std::span<std::uint8_t> out) {
  REZ_ASSERT(random::random_bytes(out), "the operating system's random source failed");
}

}  // namespace rez::store::digest
