/*
 * Turns rows of cells into UTF-8 text, optionally noting the column each character came from. The
 * unmapped forms share append_text, which copies the row's kept text bytes while they are valid
 * and otherwise walks the cells; the mapped form always walks them. Trailing blanks are trimmed
 * unless the row wraps, as they then stand inside a longer line.
 */
#include "term/vt/rowtext.hpp"

#include <algorithm>
#include <string_view>

#include "term/vt/utf8.hpp"

namespace rez::vt {

// Returns the number of characters appended, not bytes, so that a column map can hold one entry
// for each: a letter with one combining mark gives 2. A control character becomes a space to keep
// its column filled.
std::size_t push_cell(std::string& out, const Row& row, std::size_t col) {
  const Cell& c = row.cells[col];
  std::size_t n = 1;
  if (c.ch < 0x80) out.push_back(is_control_char(c.ch) ? ' ' : char(c.ch));
  else append_utf8(out, is_control_char(c.ch) ? U' ' : c.ch);
  if (c.flags & flag::Extra) {
    // The flag alone does not promise an entry: drop_extras removes entries without touching the
    // cells' flags.
    if (const CellExtra* e = row.extra(col)) {
      for (char32_t z : e->zero_width) {
        if (is_control_char(z)) continue;
        append_utf8(out, z);
        ++n;
      }
    }
  }
  return n;
}

namespace {

constexpr std::uint16_t kLayout = flag::Extra | flag::Wide | flag::Spacer | flag::LeadingSpacer;

// A wide character is mapped to its left column and its spacer adds nothing, so a, a wide
// character and b map to 0, 1, 3. Without Mapped, cols is not touched and may be null.
template <bool Mapped>
void walk(const Row& row, std::size_t m, std::string& text, std::vector<std::uint16_t>* cols) {
  bool skip = false;
  for (std::size_t i = 0; i < m; ++i) {
    const Cell& c = row.cells[i];
    if (!(c.flags & kLayout) && c.ch < 0x80) {  // the common cell: one ASCII character
      text.push_back(is_control_char(c.ch) ? ' ' : char(c.ch));
      skip = false;
      if constexpr (Mapped) cols->push_back(std::uint16_t(i));
      continue;
    }
    std::size_t appended;
    if (skip && (c.flags & flag::Spacer)) {
      skip = false;
      continue;
    }
    if ((c.flags & flag::Wide) && i + 1 < row.cells.size() && (row.cells[i + 1].flags & flag::Spacer)) {
      appended = push_cell(text, row, i);
      skip = true;
    } else if (c.flags & (flag::Wide | flag::Spacer | flag::LeadingSpacer)) {
      // Half of a broken wide pair, or a leading spacer, still takes up a column, so it reads as a
      // space.
      text.push_back(' ');
      appended = 1;
      skip = false;
    } else {
      appended = push_cell(text, row, i);
      skip = false;
    }
    if constexpr (Mapped) cols->insert(cols->end(), appended, std::uint16_t(i));
  }
}

}  // namespace

namespace {

// Appends the row's text to `text` (blanks at the end trimmed unless the row
// wraps); whether it wraps.
bool append_text(std::string& text, const Row& row, std::uint16_t width) {
  const bool wrapped = row.wrapped && !row.cells.empty();
  std::size_t m = std::min<std::size_t>(width, row.cells.size());
  if (row.plain_ok) {  // the text bytes kept beside the cells
    std::string_view t(row.plain.data(), m);
    if (!wrapped) {
      const std::size_t end = t.find_last_not_of(' ');
      t = t.substr(0, end == std::string_view::npos ? 0 : end + 1);
    }
    text.append(t);
    return wrapped;
  }
  if (!wrapped)  // blank cells at the end would be trimmed off: leave them
    while (m > 0 && !(row.cells[m - 1].flags & kLayout) && (row.cells[m - 1].ch == U' ' || is_control_char(row.cells[m - 1].ch)))
      --m;
  const std::size_t from = text.size();
  text.reserve(from + m);
  walk<false>(row, m, text, nullptr);
  // The loop above stops at cells with layout bits, which may themselves have yielded spaces. The
  // search starts at from, so text of earlier rows is left alone.
  if (!wrapped) {
    const std::size_t end = std::string_view(text).substr(from).find_last_not_of(' ');
    text.resize(end == std::string_view::npos ? from : from + end + 1);
  }
  return wrapped;
}

}  // namespace

RowText row_text(const Row& row, std::uint16_t width) {
  RowText out;
  out.wrapped = append_text(out.text, row, width);
  return out;
}

void append_row_text(RowTexts& out, const Row& row, std::uint16_t width) {
  const bool wrapped = append_text(out.text, row, width);
  // Stores the end offset; a row's text starts where the previous one ended.
  out.lines.push_back({out.text.size(), wrapped});
}

ScrollbackRow row_text_mapped(const Row& row, std::uint16_t width) {
  ScrollbackRow out;
  out.wrapped = row.wrapped && !row.cells.empty();
  walk<true>(row, std::min<std::size_t>(width, row.cells.size()), out.text, &out.columns);
  if (!out.wrapped) {
    std::size_t end = out.text.find_last_not_of(' ');
    std::size_t keep = end == std::string::npos ? 0 : end + 1;
    std::size_t removed = out.text.size() - keep;  // spaces are one byte each
    out.text.resize(keep);
    // Each trimmed space has exactly one map entry, so both shrink equally.
    out.columns.resize(out.columns.size() - removed);
  }
  return out;
}

}  // namespace rez::vt
