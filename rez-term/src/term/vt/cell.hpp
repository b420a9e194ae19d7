#pragma once
// Cells, rows and colours of the emulator's screens.
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rez::vt {

// A colour as the emulator keeps it: named (0-7 normal, 8-15 bright, 256 and
// up the special names), indexed (0-255) or RGB. Packed: kind in the top byte.
struct Color {
  enum Kind : std::uint8_t { Named = 0, Indexed = 1, Rgb = 2 };
  std::uint32_t bits = 0;

  static constexpr Color named(std::uint32_t n) { return Color{n & 0xFFFFFFu}; }
  static constexpr Color indexed(std::uint8_t i) { return Color{(1u << 24) | i}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{(2u << 24) | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b};
  }
  constexpr Kind kind() const { return Kind(bits >> 24); }
  constexpr std::uint32_t value() const { return bits & 0xFFFFFFu; }
  constexpr std::uint8_t r() const { return std::uint8_t(bits >> 16); }
  constexpr std::uint8_t g() const { return std::uint8_t(bits >> 8); }
  constexpr std::uint8_t b() const { return std::uint8_t(bits); }
  constexpr bool operator==(const Color&) const = default;
};

inline constexpr std::uint32_t kNamedForeground = 256;
inline constexpr std::uint32_t kNamedBackground = 257;
inline constexpr std::uint32_t kNamedCursor = 258;
inline constexpr Color kDefaultFg = Color::named(kNamedForeground);
inline constexpr Color kDefaultBg = Color::named(kNamedBackground);

namespace flag {
inline constexpr std::uint16_t Inverse = 1u << 0;
inline constexpr std::uint16_t Bold = 1u << 1;
inline constexpr std::uint16_t Italic = 1u << 2;
inline constexpr std::uint16_t Underline = 1u << 3;
inline constexpr std::uint16_t Dim = 1u << 4;
inline constexpr std::uint16_t Hidden = 1u << 5;
inline constexpr std::uint16_t Strikeout = 1u << 6;
inline constexpr std::uint16_t DoubleUnderline = 1u << 7;
inline constexpr std::uint16_t Undercurl = 1u << 8;
inline constexpr std::uint16_t DottedUnderline = 1u << 9;
inline constexpr std::uint16_t DashedUnderline = 1u << 10;
// Layout bits: not part of a pen.
inline constexpr std::uint16_t Wide = 1u << 11;
inline constexpr std::uint16_t Spacer = 1u << 12;
inline constexpr std::uint16_t LeadingSpacer = 1u << 13;
// The cell has an entry in its row's extras (combining marks, underline colour).
inline constexpr std::uint16_t Extra = 1u << 14;

inline constexpr std::uint16_t Style = 0x07FF;
inline constexpr std::uint16_t AnyUnderline =
    Underline | DoubleUnderline | Undercurl | DottedUnderline | DashedUnderline;
}  // namespace flag

struct Cell {
  char32_t ch = U' ';
  Color fg = kDefaultFg;
  Color bg = kDefaultBg;
  std::uint16_t flags = 0;
  std::uint16_t link = 0;  // hyperlink id, 0 for none

  bool is_default_blank() const {
    return ch == U' ' && fg == kDefaultFg && bg == kDefaultBg && flags == 0 && link == 0;
  }
};
static_assert(sizeof(Cell) == 16);

// n copies of c from p on, one 16-byte store each (the compiler copies a
// cell field by field otherwise); every row reset and erase goes through it.
inline void fill_cells(Cell* p, std::size_t n, const Cell& c) {
#if defined(__SSE2__)
  static_assert(std::is_trivially_copyable_v<Cell>);
  __m128i v;
  std::memcpy(&v, &c, sizeof v);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 1), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 2), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 3), v);
  }
  for (; i < n; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
#else
  std::fill_n(p, n, c);
#endif
}

// What a cell holds beyond its 16 bytes; rare, so kept beside the row.
struct CellExtra {
  std::uint16_t col = 0;
  bool has_underline_color = false;
  Color underline_color{};
  std::u32string zero_width;  // combining and other zero-width characters
};

// The text byte of a cell that is one ASCII character with no layout bits
// (a control character reads as a blank); 0 for any other cell.
inline char plain_byte(const Cell& c) {
  constexpr std::uint16_t layout = flag::Extra | flag::Wide | flag::Spacer | flag::LeadingSpacer;
  if ((c.flags & layout) || c.ch >= 0x80) return 0;
  return c.ch < 0x20 || c.ch == 0x7F ? ' ' : char(c.ch);
}

struct Row {
  std::vector<Cell> cells;
  std::vector<CellExtra> extras;
  // The line continues on the next row: it wrapped at the right margin.
  bool wrapped = false;
  // While `plain_ok`, every cell is one ASCII character with no layout bits
  // and `plain` holds their text bytes (plain_byte), one per cell: readers
  // of the row's text read these bytes and not the cells. Any writer that
  // does not keep them in step clears the flag (Screen::line does so for
  // every writable row it hands out).
  bool plain_ok = false;
  std::string plain;

  const CellExtra* extra(std::size_t col) const {
    for (const auto& e : extras)
      if (e.col == col) return &e;
    return nullptr;
  }
  CellExtra& extra_mut(std::size_t col) {
    plain_ok = false;
    for (auto& e : extras)
      if (e.col == col) return e;
    extras.push_back(CellExtra{std::uint16_t(col)});
    cells[col].flags |= flag::Extra;
    return extras.back();
  }
  // Forgets the extras of columns [from, to).
  void drop_extras(std::size_t from, std::size_t to) {
    if (extras.empty()) return;
    std::erase_if(extras, [&](const CellExtra& e) { return e.col >= from && e.col < to; });
  }
  void reset(std::size_t cols, const Cell& blank) {
    if (cells.size() == cols)
      fill_cells(cells.data(), cols, blank);
    else
      cells.assign(cols, blank);
    extras.clear();
    wrapped = false;
    const char b = plain_byte(blank);
    plain_ok = b != 0;
    if (plain_ok) {
      if (plain.size() != cols) plain.resize(cols);
      std::memset(plain.data(), b, cols);
    }
  }
};

}  // namespace rez::vt
