#pragma once
// Bytes from the operating system's random source, for tokens, keys and
// identifiers.
#include <cstdint>
#include <span>

namespace rez::random {

// Fills out, through short reads and interruptions; false when the source
// failed (out is then left partly filled).
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace rez::random
