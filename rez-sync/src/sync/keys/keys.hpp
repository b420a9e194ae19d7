#pragma once
// Ed25519 signing keys as the sync engine uses them: making a key from the
// system's random source or a stored seed, signing and verifying, the
// "ed25519:" text form people copy between machines and the 8-digit device
// id. Also the two base64 forms the engine's files use.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::keys {

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

// A key in memory: the seed and the public key derived from it.
struct KeyPair {
  Seed seed{};
  PublicKey public_key{};
};

KeyPair generate();
KeyPair from_seed(const Seed& seed);
// 64 bytes; the same key and message always give the same signature.
std::string sign(const KeyPair& key, std::string_view message);
// False for a key that is not a curve point or a signature not 64 bytes long.
bool verify(const PublicKey& key, std::string_view message, std::string_view signature);
// "ed25519:" and 43 characters of unpadded base64.
std::string public_text(const PublicKey& key);
std::optional<PublicKey> parse_public_text(std::string_view text);
// The first 4 bytes of SHA-256 of the key, as 8 lowercase hex digits.
std::string device_id(const PublicKey& key);

// Standard-alphabet base64 with "=" padding, or (padded false) without it.
std::string base64(std::string_view bytes, bool padded);
// The reverse, strictly: the whole text must be base64 of that form (correct
// padding, or none at all), with the unused low bits of the last character
// zero, so a value has exactly one accepted text. White space is not skipped.
std::optional<std::string> from_base64(std::string_view text, bool padded);

}  // namespace rez::keys
