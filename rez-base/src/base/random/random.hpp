#pragma once
// Bytes from the operating system's random source, for tokens, keys and
// identifiers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace rez::random {

// Fills out, through short reads and interruptions; false when the source
// failed (out is then left partly filled).
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

// Sixteen bytes as a version 4 UUID's text (version and variant bits set):
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex.
std::string uuid_text(std::array<std::uint8_t, 16> bytes);
// A random version 4 UUID; should the random source fail, the time, the
// process id and a counter stand in, so ids stay distinct.
std::string uuid_v4();

// `length` characters drawn uniformly from "abcdefghjkmnpqrstvwxyz0123456789"
// (no i, l, o or u: ids people read and type); should the random source
// fail, a random UUID's stand-in bytes are used, so ids stay distinct.
std::string readable_id(std::size_t length);

}  // namespace rez::random
