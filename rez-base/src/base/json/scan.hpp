#pragma once
// Internal to the JSON module: the scan for the bytes a JSON string cannot
// hold as they are (quote, backslash, control bytes), eight bytes at a time.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rez::json::detail {

inline bool plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The first position from i on that holds a quote, a backslash or a control
// byte (and, with stop_at_non_ascii, a byte of 0x80 or above); n when there
// is none.
template <bool stop_at_non_ascii = false>
inline std::size_t scan_string(const char* d, std::size_t i, std::size_t n) {
  static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    if constexpr (stop_at_non_ascii) hit |= w;
    hit &= highs;
    // The lowest flagged byte is exact (a borrow only flags bytes above a
    // true hit): the first stop in this word.
    if (hit) return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
    i += 8;
  }
  while (i < n) {
    auto c = static_cast<unsigned char>(d[i]);
    if (!plain_string_byte(c) || (stop_at_non_ascii && c >= 0x80)) break;
    ++i;
  }
  return i;
}

}  // namespace rez::json::detail
