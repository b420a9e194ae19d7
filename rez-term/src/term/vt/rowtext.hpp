#pragma once
// The text of one grid row, as the readers of the grid see it.
#include <cstdint>
#include <string>
#include <vector>

#include "term/vt/cell.hpp"

namespace rez::vt {

struct RowText {
  std::string text;
  bool wrapped = false;
  bool operator==(const RowText&) const = default;
};

// A row with the cell column of every character of its text.
struct ScrollbackRow {
  std::string text;
  std::vector<std::uint16_t> columns;
  bool wrapped = false;
};

inline bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Appends a cell's text: its character (a space for a control character),
// then its zero-width characters that are not control characters. Returns
// the number of characters appended.
std::size_t push_cell(std::string& out, const Row& row, std::size_t col);

RowText row_text(const Row& row, std::uint16_t width);

// Rows' texts back to back in one buffer, each as row_text gives it, for
// readers of many rows at once; line i is text[lines[i - 1].end, lines[i].end).
struct RowTexts {
  struct Line {
    std::size_t end = 0;
    bool wrapped = false;
  };
  std::string text;
  std::vector<Line> lines;
  void clear() {
    text.clear();
    lines.clear();
  }
  std::size_t begin_of(std::size_t i) const { return i == 0 ? 0 : lines[i - 1].end; }
};
void append_row_text(RowTexts& out, const Row& row, std::uint16_t width);
ScrollbackRow row_text_mapped(const Row& row, std::uint16_t width);

}  // namespace rez::vt
