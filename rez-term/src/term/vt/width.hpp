#pragma once
// Cell width of a character: 0 (joins the previous cell), 1 or 2.
#include <cstdint>

namespace rez::vt {
namespace width_table {
extern const std::uint16_t kIndex[4352];
extern const std::uint8_t kBlocks[];
}  // namespace width_table

inline int char_width(char32_t c) {
  if (c < 0x300) return 1;
  if (c >= 0x110000) return 1;
  return width_table::kBlocks[std::size_t(width_table::kIndex[c >> 8]) * 256 + (c & 0xFF)];
}

}  // namespace rez::vt
