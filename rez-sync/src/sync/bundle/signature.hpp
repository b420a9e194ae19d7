#pragma once
// A bundle's signature: "SHA256SUMS.sig" in minisign's four-line layout,
// made with this machine's device key and checked against the key a bundle
// names; and the signed acknowledgement an importer leaves beside a bundle.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "sync/keys/keys.hpp"
#include "sync/records/records.hpp"

namespace rez::bundle {

// The first 8 bytes of SHA-256 of the key.
std::array<std::uint8_t, 8> key_id(const keys::PublicKey& key);
// The first 32 hex digits of SHA-256 of the key in four groups of 8 joined by "-".
std::string key_fingerprint(const keys::PublicKey& key);
// minisign's form of a public key: base64 of "Ed", the key id and the key.
std::string minisign_public_key(const keys::PublicKey& key);

// The text of "SHA256SUMS.sig" for these bytes and trusted comment.
std::string sign_sums(const keys::KeyPair& key, std::string_view sums, std::string_view trusted_comment);
// Success, or the first check that failed, in its sentence ("the signature
// does not match the contents", ...).
Status verify_signature(const keys::PublicKey& key, std::string_view signed_bytes, std::string_view sig_file);
// The trusted comment a bundle's creation signs.
std::string trusted_comment(std::string_view bundle_id, std::uint64_t seq, std::string_view created_at);

// Fills importer, publicKey and sig of an acknowledgement from the key.
void sign_ack(const keys::KeyPair& key, sync::records::Ack& ack);
// The acknowledgement in a file when its signature holds for its own key and
// its importer is that key's device id; nothing otherwise.
std::optional<sync::records::Ack> read_ack(const std::filesystem::path& path);

}  // namespace rez::bundle
