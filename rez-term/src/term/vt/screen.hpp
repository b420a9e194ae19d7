#pragma once
// One screen of the emulator: its rows (with history on the main screen),
// its cursor and its saved cursor. The main and the alternate screen are two
// separate objects, so either can be read while the other is shown.
#include <cstdint>
#include <vector>

#include "term/vt/cell.hpp"

namespace rez::vt {

struct Pen {
  Color fg = kDefaultFg;
  Color bg = kDefaultBg;
  std::uint16_t flags = 0;  // style bits only
  bool has_underline_color = false;
  Color underline_color{};
  std::uint16_t link = 0;
  bool operator==(const Pen&) const = default;
};

struct Cursor {
  int row = 0;
  int col = 0;
  Pen pen;
  bool wrap_pending = false;
  // Character sets: G0..G3 designations ('B' ASCII, '0' DEC line drawing,
  // 'A' United Kingdom) and which of them is shifted into GL.
  std::uint8_t charset[4] = {'B', 'B', 'B', 'B'};
  std::uint8_t gl = 0;
  bool origin = false;  // origin mode as saved with the cursor
};

class Screen {
 public:
  Screen(int cols, int rows, std::size_t history_limit);

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  std::size_t history_limit() const { return limit_; }
  // Rows stored in all, history plus screen.
  std::size_t total_rows() const { return count_; }
  std::size_t history() const { return count_ - std::size_t(rows_); }

  // Line y: 0 is the top screen row; -1 the newest history row. A writable
  // row's text copy is taken to be out of step (Row::plain_ok).
  Row& line(long y) {
    Row& r = ring_[index(long(history()) + y)];
    r.plain_ok = false;
    return r;
  }
  // The same for a writer that keeps the row's text copy in step itself.
  Row& line_keeping_text(long y) { return ring_[index(long(history()) + y)]; }
  const Row& line(long y) const { return ring_[index(long(history()) + y)]; }
  // Row i counted from the oldest stored row.
  const Row& stored(std::size_t i) const { return ring_[index(long(i))]; }

  // Scrolls rows [top, bottom] up by n; on a full-screen region of a screen
  // that keeps history the rows leaving the top go into the history.
  void scroll_up(int top, int bottom, int n, const Cell& blank, bool to_history = true);
  void scroll_down(int top, int bottom, int n, const Cell& blank);
  void clear_history();
  // Drops every row and starts blank.
  void clear_all(const Cell& blank);

  // New size, rewrapping soft-wrapped lines (main screen). The cursor is
  // carried along; the saved cursor is clamped.
  void resize_reflow(int cols, int rows);
  // New size, cutting or padding rows and columns (alternate screen).
  void resize_truncate(int cols, int rows);

  Cursor cursor;
  Cursor saved;

 private:
  // Every row is asked for through here: rows of the ring are found with a
  // subtraction, not a division (i is below the ring's size but for a
  // caller's mistake, which the division still takes).
  std::size_t index(long i) const {
    const std::size_t n = ring_.size();
    std::size_t j = head_ + std::size_t(i);
    if (j >= n) {
      j -= n;
      if (j >= n) j %= n;
    }
    return j;
  }
  Row blank_row(const Cell& blank) const;

  int cols_;
  int rows_;
  std::size_t limit_;
  std::vector<Row> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace rez::vt
