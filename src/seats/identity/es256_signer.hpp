/*
 * Makes throwaway keys and signed tokens, so tests can check token verification without a real
 * identity service. A signer generates its key pair when constructed; jwk() publishes the public
 * half and token() signs with the private half, so a verifier given that entry can check those
 * tokens.
 */
#pragma once
// For tests: a P-256 key pair that signs ES256 tokens as the hosted identity
// service does, and its public key as a key-set entry.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rez::identity::testing {

// Base64url without padding. Bits gather in buf and leave six at a time, highest first; leftover
// bits are filled with zeros on the right. The one byte "a" (01100001) gives 011000 and 010000,
// which is "YQ".
inline std::string b64url(std::string_view in) {
  static constexpr char kAbc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAbc[(buf >> bits) & 63];
    }
  }
  if (bits > 0) out += kAbc[(buf << (6 - bits)) & 63];
  return out;
}

// A P-256 key pair that signs ES256 tokens.
struct Signer {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ~Signer() { EVP_PKEY_free(key); }
  std::string jwk(const std::string& kid) const {
    // An uncompressed P-256 point is 65 bytes: a leading 0x04, then x and y of 32 bytes each,
    // hence the offsets 1 and 33 below.
    unsigned char pub[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    const std::string p(reinterpret_cast<char*>(pub), len);
    return R"({"kty":"EC","crv":"P-256","kid":")" + kid + R"(","x":")" + b64url(p.substr(1, 32)) + R"(","y":")" +
           b64url(p.substr(33, 32)) + R"("})";
  }
  std::string token(const std::string& header, const std::string& claims) const {
    const std::string signed_text = b64url(header) + "." + b64url(claims);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // The first call, without a buffer, only asks for the largest possible size. The second signs
    // and sets len to the real length, which may be shorter, so the parsing below goes by len.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
    std::string der(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                   reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    unsigned char raw[64];
    // ES256 tokens carry r and s as fixed 32-byte numbers rather than DER; the padding keeps
    // leading zeros that DER drops.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return signed_text + "." + b64url(std::string(reinterpret_cast<char*>(raw), 64));
  }
  // extra is pasted in right after exp, so it must start with a comma, as in ,"email":"a".
  std::string es256(const std::string& kid, std::int64_t exp, const std::string& extra = "") const {
    return token(R"({"alg":"ES256","kid":")" + kid + R"("})",
                 R"({"sub":"u1","role":"user","exp":)" + std::to_string(exp) + extra + "}");
  }
};

}  // namespace rez::identity::testing
