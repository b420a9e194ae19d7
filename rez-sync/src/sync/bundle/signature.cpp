/*
 * Makes and checks signature texts in minisign's four-line layout, and signs and reads
 * acknowledgements. The same key id goes into the public key text and into each signature, which
 * lets the check tell a wrong key from changed contents. A signature text carries two signatures:
 * one over the contents, and one over that signature plus the trusted comment. Signing and
 * checking have to build these bytes in the same way, so a change to one side needs the same
 * change in the other.
 */
#include "sync/bundle/signature.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "store/digest/digest.hpp"

namespace rez::bundle {

namespace {

// A view into the key's own memory, not a copy; the key has to outlive it.
std::string_view bytes_of(const keys::PublicKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

// Used only on the two base64 lines. The trusted comment is not trimmed, because its exact bytes
// are signed.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// These 8 bytes are the same as the first two groups of key_fingerprint: both start from SHA-256
// of the raw key.
std::array<std::uint8_t, 8> key_id(const keys::PublicKey& key) {
  const auto d = store::digest::sha256(bytes_of(key));
  std::array<std::uint8_t, 8> id{};
  std::copy(d.begin(), d.begin() + 8, id.begin());
  return id;
}

std::string key_fingerprint(const keys::PublicKey& key) {
  const std::string hex = store::digest::sha256_hex(bytes_of(key));
  return hex.substr(0, 8) + "-" + hex.substr(8, 8) + "-" + hex.substr(16, 8) + "-" + hex.substr(24, 8);
}

// The raw form is 2 + 8 + 32 = 42 bytes, which gives 56 base64 characters.
std::string minisign_public_key(const keys::PublicKey& key) {
  const auto id = key_id(key);
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  raw.append(bytes_of(key));
  return keys::base64(raw, true);
}

std::string sign_sums(const keys::KeyPair& key, std::string_view sums, std::string_view comment) {
  const std::string sig = keys::sign(key, sums);
  const auto id = key_id(key.public_key);
  // The blob is 2 + 8 + 64 = 74 bytes, the size verify_signature insists on.
  std::string blob = "Ed";
  blob.append(reinterpret_cast<const char*>(id.data()), id.size());
  blob += sig;
  // Signing the signature together with the comment ties the two, so a comment cannot be moved to
  // another signature. The "trusted comment: " prefix is not part of the signed bytes. The comment
  // must hold no line break, or the four-line layout shifts.
  const std::string global = keys::sign(key, sig + std::string(comment));
  return "untrusted comment: signature from REZ device " + keys::device_id(key.public_key) + "\n" +
         keys::base64(blob, true) + "\ntrusted comment: " + std::string(comment) + "\n" + keys::base64(global, true) +
         "\n";
}

// The layout checks come first, then the key id, then the two signatures, so the message names the
// earliest thing wrong. The first line only has to exist; its words are not checked.
Status verify_signature(const keys::PublicKey& key, std::string_view signed_bytes, std::string_view text) {
  std::vector<std::string_view> lines;
  // Stops after four lines, so text after them is ignored.
  while (!text.empty() && lines.size() < 4) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (lines.empty()) return fail("the signature file is empty");
  if (lines.size() < 2) return fail("the signature file has no signature");
  auto blob = keys::from_base64(trim(lines[1]), true);
  if (!blob) return fail("the signature is not base64");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 3 || !lines[2].starts_with(kTrusted)) return fail("the signature file has no trusted comment");
  if (lines.size() < 4) return fail("the signature file has no global signature");
  auto global = keys::from_base64(trim(lines[3]), true);
  if (!global) return fail("the global signature is not base64");
  // This size check must stay ahead of the memcmp and substr below, which read at fixed offsets.
  if (blob->size() != 74 || !blob->starts_with("Ed"))
    return fail("the signature is not an ed25519 signature in minisign's format");
  const auto id = key_id(key);
  if (std::memcmp(blob->data() + 2, id.data(), id.size()) != 0)
    return fail("the signature was made by another key than the one the bundle names");
  // Skips the 2 bytes of "Ed" and the 8 of the key id; the remaining 64 are the signature.
  const std::string sig = blob->substr(10);
  if (!keys::verify(key, signed_bytes, sig)) return fail("the signature does not match the contents");
  if (!keys::verify(key, sig + std::string(lines[2].substr(kTrusted.size())), *global))
    return fail("the signed comment was changed");
  return {};
}

std::string trusted_comment(std::string_view bundle_id, std::uint64_t seq, std::string_view created_at) {
  return "duzozir " + std::string(bundle_id) + " seq " + std::to_string(seq) + " " + std::string(created_at);
}

// The caller sets the other fields first. Importer and key are filled in before the signed bytes
// are built, as read_ack rebuilds them from the complete record; changing a signed field
// afterwards breaks the signature.
void sign_ack(const keys::KeyPair& key, sync::records::Ack& ack) {
  ack.importer = keys::device_id(key.public_key);
  ack.public_key = keys::public_text(key.public_key);
  ack.sig = keys::base64(keys::sign(key, sync::records::ack_signed_bytes(ack)), true);
}

// Whether the key belongs to a trusted peer is not decided here; an acknowledgement signed by an
// unknown key is returned too.
std::optional<sync::records::Ack> read_ack(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  auto ack = json::read<sync::records::Ack>(ss.str());
  if (!ack) return std::nullopt;
  auto key = keys::parse_public_text(ack->public_key);
  if (!key || ack->importer != keys::device_id(*key)) return std::nullopt;
  auto sig = keys::from_base64(ack->sig, true);
  // The signed bytes are rebuilt from the parsed values, so spacing and key order in the file do
  // not matter.
  if (!sig || !keys::verify(*key, sync::records::ack_signed_bytes(*ack), *sig)) return std::nullopt;
  return std::move(*ack);
}

}  // namespace rez::bundle
