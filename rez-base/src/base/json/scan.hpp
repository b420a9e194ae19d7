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
// The high bit of each byte of w that is a quote, a backslash, a control
// byte or 0x80 and above. A borrow may flag a byte above a true stop, so the
// word is right about whether it holds a stop, not always about where.
inline std::uint64_t non_plain_ascii(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::uint64_t q = w ^ (ones * '"');
  std::uint64_t b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w) & highs;
}

// Whether the n bytes at d are all printable ASCII other than quote and
// backslash: a JSON string's text as it stands. Short texts are read in two
// overlapping loads; nothing past d + n is read.
inline bool plain_ascii(const char* d, std::size_t n) {
  constexpr std::uint64_t plain = 0x6161616161616161ull;  // "aaaaaaaa"
  std::uint64_t w;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, d + i, 8);
      if (non_plain_ascii(w)) return false;
    }
    std::memcpy(&w, d + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    w = lo | (std::uint64_t{hi} << 32);
  } else if (n >= 2) {
    std::uint16_t lo, hi;
    std::memcpy(&lo, d, 2);
    std::memcpy(&hi, d + n - 2, 2);
    w = lo | (std::uint64_t{hi} << 16) | (plain << 32);
  } else {
    w = n ? static_cast<unsigned char>(*d) | (plain << 8) : plain;
  }
  return non_plain_ascii(w) == 0;
}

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
