/*
 * Makes the tokens of remote grants, recognises them when they come back, and signs and verifies
 * URL paths. Minting builds a random token, seals a copy and hands both to the store, which keeps
 * the hash; a token that comes back is checked for its form and host id, hashed and compared with
 * the live grants. Signing keys come from stored hashes, the account's subject and the machine
 * token, so verifying never needs a grant's token. Changing how a token is hashed or how a key's
 * text is joined would break tokens and signed URLs already handed out.
 */
#include "bridge/remote/tokens.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>

#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/routes/names.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/known_values/known_values.hpp"
#include "service/logs/logs.hpp"
#include "bridge/remote/store.hpp"

namespace rez::remote {

namespace {
// The two labels keep the keys of grants and accounts apart, since both are hashed together with
// the same machine token. A changed label voids the signatures made under it.
constexpr std::string_view kGrantKeyLabel = "rez remote grant url key";
constexpr std::string_view kAccountKeyLabel = "rez remote account url key";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Upper case counts too. Such a token passes the check of its form and then fails on its hash, as
// minted digits are lowercase.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void wipe(std::string& s) {
  // clear alone would leave the bytes in memory, and a plain memset before it may be optimised
  // away.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xA3 becomes "a3". Hashes are compared as texts, so the digits
    // must stay lowercase.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // char may be signed; without the casts a byte from 0x80 up would set bits outside its own
    // eight.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kB64Url[(v >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The one or two bytes left over go to the top of the 24 bits, so the shifts stay the same.
    // "A" is 0x41 and gives 16 and 16, hence "QQ".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kB64Url[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  // One character beyond a group of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    // acc is never masked. Old bits fall off the top of the unsigned value, and only the lowest
    // ones are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell where two texts part. A difference in length does return at once.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// The result is a view into the token, so the token's text must outlive it. The first '_' after
// the prefix ends the host id, and exactly 40 hex digits must follow.
std::optional<std::string_view> token_host_part(std::string_view token) {
  const std::string_view prefix = routes::remote_access_prefix_of(token);
  if (prefix.empty() || token.size() <= prefix.size()) return std::nullopt;
  const std::string_view rest = token.substr(prefix.size());
  const auto us = rest.find('_');
  if (us == std::string_view::npos || rest.size() - us - 1 != 40) return std::nullopt;
  for (char c : rest.substr(us + 1))
    if (!is_hex(c)) return std::nullopt;
  return rest.substr(0, us);
}

std::optional<Grant> grant_for_token(const RemoteFile& f, std::string_view raw) {
  const std::string_view token = text::trim(raw);
  const auto host = token_host_part(token);
  if (!host || *host != f.host_id) return std::nullopt;
  const std::string hash = sha256_hex(token);
  std::optional<Grant> found;
  for (const auto& g : f.grants)
    if (g.live() && same_text(g.token_hash, hash) && !found) found = g;
  return found;
}

Result<std::string> seal_token(std::string_view token) {
  auto key = vault::master_key();
  if (!key) return std::unexpected(key.error().message);
  auto sealed = vault::encrypt_value(*key, token);
  // The key is wiped before the result is looked at, so that it goes on failure too.
  sodium_memzero(key->data(), key->size());
  if (!sealed) return std::unexpected(sealed.error().message);
  return "v1." + sealed->nonce + "." + sealed->ciphertext;
}

Result<std::string> open_sealed(std::string_view sealed) {
  if (!sealed.starts_with("v1.")) return std::unexpected(std::string("the sealed token is not of a known form"));
  const std::string_view rest = sealed.substr(3);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::unexpected(std::string("the sealed token is not of a known form"));
  auto key = vault::master_key();
  if (!key) return std::unexpected(key.error().message);
  // The sealed text holds the nonce first, but decrypt_value takes the ciphertext first.
  auto opened = vault::decrypt_value(*key, rest.substr(dot + 1), rest.substr(0, dot));
  sodium_memzero(key->data(), key->size());
  if (!opened) return std::unexpected(opened.error().message);
  return std::move(*opened);
}

Result<Minted> mint_grant_token(const std::string& name, std::optional<std::vector<std::string>> reach) {
  const std::string clean(text::trim(name));
  const std::size_t n = char_count(clean);
  if (n < 1 || n > 64) return std::unexpected(std::string("grant name must be 1–64 characters"));
  // Read before the token is made. store_grant compares the id with the file again and refuses if
  // it has changed meanwhile.
  const std::string host_id = load_settings().host_id;
  // 20 random bytes give the 40 digits that token_host_part asks for.
  std::string token = std::string(routes::kRemoteAccessPrefix) + host_id + "_" + machine_token::random_hex(20);
  // Every text the log or an answer shows hides it from now on.
  known_values::note_known_value(token);
  std::optional<std::string> sealed;
  if (auto s = seal_token(token))
    sealed = std::move(*s);
  else
    logs::warn("remote", "a grant was made without a sealed token, so its link cannot be shown again: " + s.error().message);
  auto g = store_grant(host_id, clean, token, std::move(sealed), std::move(reach));
  if (!g) {
    // The store refused, so this token opens nothing and is not handed out.
    wipe(token);
    return std::unexpected(std::move(g.error()));
  }
  return Minted{std::move(token), std::move(*g)};
}

// Built on the stored hash, so a grant can sign without its token. A new machine token or a
// revocation ends the signatures made so far.
std::optional<std::string> grant_signing_key(const Grant& g, const std::optional<std::string>& machine) {
  if (!g.live() || !machine) return std::nullopt;
  return sha256_hex(std::string(kGrantKeyLabel) + "\n" + g.token_hash + "\n" + *machine);
}

std::string account_signing_key(std::string_view sub, const std::optional<std::string>& machine) {
  return sha256_hex(std::string(kAccountKeyLabel) + "\n" + std::string(sub) + "\n" + machine.value_or(""));
}

std::optional<std::string> seat_signing_key(const gate::Seat& seat) {
  const std::optional<std::string> machine = machine_token::current();
  if (const auto* o = std::get_if<gate::Owner>(&seat)) {
    (void)o;
    return machine;
  }
  if (const auto* r = std::get_if<gate::Remote>(&seat)) {
    // Loaded anew for each signature, so a grant revoked a moment ago gets no key.
    const RemoteFile f = load_settings();
    for (const auto& g : f.grants)
      if (g.id == r->grant_id && g.live()) return grant_signing_key(g, machine);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<gate::SignedIn>(&seat)) return account_signing_key(s->subject, machine);
  return std::nullopt;
}

std::optional<std::string> sign_path(const gate::Seat& seat, std::string_view path, std::int64_t exp) {
  auto key = seat_signing_key(seat);
  if (!key) return std::nullopt;
  return gate::url_signature(*key, path, exp);
}

std::optional<gate::Seat> verify_signed_path(std::string_view path, std::int64_t exp, std::string_view sig) {
  const auto now = static_cast<std::int64_t>(now_secs());
  if (exp > now + gate::kMaxSignedUrlLifetimeSecs) return std::nullopt;
  // held keeps the shared settings alive for as long as f refers to them.
  const auto held = shared_settings();
  const RemoteFile& f = *held;
  const std::optional<std::string> machine = machine_token::current();
  // The signature does not say who made it, so each live grant costs one key derivation and one
  // signature until one matches. The owner's account is tried last.
  for (const auto& g : f.grants) {
    auto key = grant_signing_key(g, machine);
    if (key && same_text(gate::url_signature(*key, path, exp), sig)) return gate::Seat{gate::Remote{g.id}};
  }
  if (f.owner_sub && same_text(gate::url_signature(account_signing_key(*f.owner_sub, machine), path, exp), sig))
    return gate::Seat{gate::Owner{}};
  return std::nullopt;
}

}  // namespace rez::remote
