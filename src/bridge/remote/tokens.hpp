#pragma once
// Remote tokens, their sealed copies and the signing keys of seats.
//
// A grant's token is the remote-access prefix, this host's id, "_" and 40
// lowercase hex digits; it is handed out once, at minting, and kept only as
// its SHA-256 and (when the vault's key can be had) sealed with that key.
// A signed URL carries sig = HMAC-SHA256(key, path "\n" exp) of a seat's key:
// the owner's is the machine token; a grant's and an account's are derived
// from the machine token and never leave the process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "bridge/remote/settings.hpp"
#include "control/gate/gate.hpp"

namespace rez::remote {

std::string sha256_hex(std::string_view bytes);
// Base64 with the URL-safe alphabet, no padding.
std::string base64url(std::string_view bytes);
// Strict: the URL-safe alphabet only, no padding, the last character's
// leftover bits zero; none otherwise.
std::optional<std::string> from_base64url(std::string_view text);

// Whether the text has a remote token's form for some host id: the host id
// part, or none.
std::optional<std::string_view> token_host_part(std::string_view token);
// The live grant of the file the trimmed token opens (compared in constant
// time over equal lengths), or none.
std::optional<Grant> grant_for_token(const RemoteFile& f, std::string_view token);

// The token sealed with the vault's key ("v1.<nonce>.<ciphertext>"), or
// why it could not be.
Result<std::string> seal_token(std::string_view token);
// The token a sealed copy holds, or why it cannot be had.
Result<std::string> open_sealed(std::string_view sealed);

// What minting makes: the token (handed out once) and the stored grant.
struct Minted {
  std::string token;
  Grant grant;
};
// "grant name must be 1–64 characters", or store_grant's refusals. A token
// that cannot be sealed still makes its grant, with a warning logged.
Result<Minted> mint_grant_token(const std::string& name, std::optional<std::vector<std::string>> reach);

// Signing keys (texts); none when the seat has none.
std::optional<std::string> grant_signing_key(const Grant& g, const std::optional<std::string>& machine_token);
std::string account_signing_key(std::string_view sub, const std::optional<std::string>& machine_token);
std::optional<std::string> seat_signing_key(const gate::Seat& seat);
std::optional<std::string> sign_path(const gate::Seat& seat, std::string_view path, std::int64_t exp);
// The seat whose key signed (path, exp): a live grant's, else the owner's
// account's; none past now + 3660 s or for no match.
std::optional<gate::Seat> verify_signed_path(std::string_view path, std::int64_t exp, std::string_view sig);

// Equal texts, compared over their whole length.
bool same_text(std::string_view a, std::string_view b);

}  // namespace rez::remote
