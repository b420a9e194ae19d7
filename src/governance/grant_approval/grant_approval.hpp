#pragma once
// One-shot approvals. When the owner says yes to one pending call of an
// agent grant, the control plane makes a short-lived token for exactly that
// call (one grant, method, request target and body digest) that opens it
// once. The key that signs them is drawn on first use and kept in memory
// only, so no approval outlives the process that made it.
//
// Token: "kivx1" "." expiry "." nonce "." signature, the expiry in Unix
// seconds, the nonce 24 lowercase hex digits, the signature the HMAC-SHA256
// of the signed text as 64 lowercase hex digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::grant_approval {

inline constexpr std::string_view kVersion = "kivx1";
inline constexpr std::string_view kHeader = "X-Rez-Approval";
inline constexpr std::int64_t kDefaultTtlSecs = 120;
inline constexpr std::int64_t kMaxTtlSecs = 900;

// The HMAC-SHA256, under the process's approval key, of the four texts each
// followed by a line feed, the expiry in decimal and a line feed, then the
// nonce; 64 lowercase hex digits.
std::string signature(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                      std::uint64_t expiry, std::string_view nonce);
// The same under a key of the caller's (fixed vectors).
std::string signature_with_key(std::string_view key, std::string_view a, std::string_view b, std::string_view c,
                               std::string_view d, std::uint64_t expiry, std::string_view nonce);

// "kivx1.<expiry>.<nonce>.<signature>" of the texts as signed.
std::string token_text(std::int64_t expiry, std::string_view nonce, std::string_view signature);

struct Minted {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds
};
// An approval for the grant's one request. The lifetime (120 seconds when
// none is given) must lie between 1 and 900 seconds; the digest is the
// SHA-256 of the body as 64 lowercase hex digits; the method is upper-cased.
Result<Minted> mint(std::string_view grant_id, std::string_view method, std::string_view target,
                    std::string_view body_sha256, std::optional<std::int64_t> ttl_secs);

// The outcome of presenting a token with a request: only Valid opens it.
// Replayed: the token was accepted once already.
enum class Check { Malformed, Expired, Mismatch, Replayed, Valid };
// The checks in order: its form, its expiry, its signature over this
// request (compared in constant time), then its nonce, which is taken
// under one lock so that of two requests with one token one passes.
Check redeem(std::string_view token, std::string_view grant_id, std::string_view method, std::string_view target,
             std::string_view body_sha256);

// The refusal's reason word: "malformed", "expired", "mismatch", "used"
// ("valid" for Valid).
std::string_view reason(Check c);
// The sentence for a reason.
std::string_view reason_sentence(Check c);

}  // namespace rez::grant_approval
