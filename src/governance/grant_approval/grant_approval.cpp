/*
 * Makes and checks approvals that each open one request, once. mint signs the grant, method,
 * target, body hash, expiry and a random nonce with HMAC-SHA256 and packs the last two with the
 * signature into a dotted text. redeem takes that text apart, signs the request it is given in the
 * same way and compares. The key lives in this process's memory, so a restart voids every
 * outstanding approval. Nothing is stored at minting; accepted nonces are remembered until they
 * expire, which is what stops a second use.
 */
#include "governance/grant_approval/grant_approval.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "base/clock/clock.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::grant_approval {
namespace {

// Lengths in hex characters: 24 is a 12-byte nonce, 64 a 32-byte SHA-256 value. The second also
// serves as the length of the body hash.
constexpr std::size_t kNonceHex = 24;
constexpr std::size_t kSignatureHex = 64;

// Drawn once, on first use, and never written anywhere.
const std::string& approval_key() {
  static const std::string key = machine_token::random_bytes(32);
  return key;
}

// Nonces of accepted tokens until their expiry.
std::mutex g_used_lock;
// Guarded by g_used_lock. Maps a nonce to its token's expiry; once that has passed, redeem refuses
// the token on time alone and the entry can go.
std::unordered_map<std::string, std::int64_t> g_used;

std::string hex_of_approval(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x3f becomes "3f".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// True for an empty string, so mint checks the length before calling it. Capitals are refused
// because the hash is signed as text, where "AB" and "ab" differ.
bool lower_hex_approval(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Applied to the method by both mint and redeem, so an approval made for "post" matches a request
// sent as "POST". Bytes outside a to z pass unchanged, whatever the locale.
std::string upper_ascii_approval(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A whole decimal with an optional sign, as a signed 64-bit number.
std::optional<std::int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Rejects overflow and trailing characters such as "12x". A second sign, as in "+-5", fails too,
  // since an unsigned from_chars accepts none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The lowest value has a magnitude one above INT64_MAX, so it is returned directly: casting
    // and negating 9223372036854775808 would not work in 64 signed bits.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string_view trim_approval(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Signs the four fields, the expiry and the nonce, joined by newlines in this fixed order. Any
// change to the order or separators makes approvals already handed out fail as mismatches.
std::string signature_with_key(std::string_view key, std::string_view a, std::string_view b, std::string_view c,
                               std::string_view d, std::uint64_t expiry, std::string_view nonce) {
  std::string text;
  // 26 leaves room for the five newlines and the up to 20 digits of the expiry.
  text.reserve(a.size() + b.size() + c.size() + d.size() + nonce.size() + 26);
  for (std::string_view part : {a, b, c, d}) {
    text += part;
    text += '\n';
  }
  text += std::to_string(expiry);
  text += '\n';
  text += nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return hex_of_approval(mac, len);
}

std::string signature(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                      std::uint64_t expiry, std::string_view nonce) {
  return signature_with_key(approval_key(), a, b, c, d, expiry, nonce);
}

// Expiry and nonce travel in the clear because redeem needs both to compute the signature again.
// Digits and hex contain no dot, so these parts cannot upset the split.
std::string token_text(std::int64_t expiry, std::string_view nonce, std::string_view sig) {
  std::string out(kVersion);
  out += '.';
  out += std::to_string(expiry);
  out += '.';
  out += nonce;
  out += '.';
  out += sig;
  return out;
}

// Checks the lifetime and the hash before drawing a nonce. The expiry is absolute: at time 1000
// with a ttl of 60 it is 1060, and that number goes into both the signature and the text.
Result<Minted> mint(std::string_view grant_id, std::string_view method, std::string_view target,
                    std::string_view body_sha256, std::optional<std::int64_t> ttl_secs) {
  const std::int64_t ttl = ttl_secs.value_or(kDefaultTtlSecs);
  if (ttl < 1 || ttl > kMaxTtlSecs)
    return fail("ttlSecs must be between 1 and " + std::to_string(kMaxTtlSecs) + " seconds");
  if (body_sha256.size() != kSignatureHex || !lower_hex_approval(body_sha256))
    return fail("bodySha256 must be 64 lowercase hex characters");
  const std::int64_t now = std::max<std::int64_t>(clock::now_unix_secs(), 0);
  const std::int64_t expiry = now + ttl;
  const std::string nonce = machine_token::random_hex(kNonceHex / 2);
  const std::string sig =
      signature(grant_id, upper_ascii_approval(method), target, body_sha256, static_cast<std::uint64_t>(expiry), nonce);
  return Minted{token_text(expiry, nonce, sig), expiry};
}

// The order matters: shape, expiry, signature, then reuse. A nonce is recorded only after the
// signature matches, so a failed attempt never uses up an approval.
Check redeem(std::string_view token, std::string_view grant_id, std::string_view method, std::string_view target,
             std::string_view body_sha256) {
  const std::int64_t now = std::max<std::int64_t>(clock::now_unix_secs(), 0);
  token = trim_approval(token);
  std::string_view parts[4];
  std::size_t count = 0;
  for (std::size_t at = 0;;) {
    const std::size_t dot = token.find('.', at);
    // Reached with four parts already stored when a fifth follows, even an empty one after a
    // trailing dot; without it the next write would run past the array.
    if (count == 4) return Check::Malformed;
    parts[count++] = token.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (count != 4) return Check::Malformed;
  const auto expiry = signed_decimal(parts[1]);
  // The signature's length check also keeps the 64-byte comparison below within bounds.
  if (!expiry || parts[0] != kVersion || parts[2].size() != kNonceHex || parts[3].size() != kSignatureHex)
    return Check::Malformed;
  // The expiry second itself is already too late: 1060 is refused at 1060. As now is at least 0,
  // this also turns away negative expiries before the unsigned cast.
  if (now >= *expiry) return Check::Expired;
  const std::string want = signature(grant_id, upper_ascii_approval(method), target, body_sha256,
                                     static_cast<std::uint64_t>(*expiry), parts[2]);
  // Takes the same time wherever the first difference lies, so timing does not reveal how much of
  // a signature was right.
  if (CRYPTO_memcmp(want.data(), parts[3].data(), kSignatureHex) != 0) return Check::Mismatch;
  // Held over both the sweep and the insert: of two simultaneous redemptions of one token, exactly
  // one inserts the nonce and the other gets Replayed.
  std::lock_guard lock(g_used_lock);
  std::erase_if(g_used, [&](const auto& e) { return e.second <= now; });
  if (!g_used.emplace(std::string(parts[2]), *expiry).second) return Check::Replayed;
  return Check::Valid;
}

// Short words for each outcome; note that Replayed reads "used". The return after the switch
// covers a value outside the enum.
std::string_view reason(Check c) {
  switch (c) {
    case Check::Malformed: return "malformed";
    case Check::Expired: return "expired";
    case Check::Mismatch: return "mismatch";
    case Check::Replayed: return "used";
    case Check::Valid: return "valid";
  }
  return "malformed";
}

// The longer text for people, empty for Valid as there is nothing to explain.
std::string_view reason_sentence(Check c) {
  switch (c) {
    case Check::Malformed:
      return "this is not an approval this control plane made (or it was made before the control plane last started)";
    case Check::Expired: return "this approval has expired";
    case Check::Mismatch:
      return "this approval is for another request (it names one grant, method, path, query and body), or was made "
             "before the control plane last started";
    case Check::Replayed: return "this approval was already used; an approval opens one request, once";
    case Check::Valid: return "";
  }
  return "";
}

}  // namespace rez::grant_approval
