/*
 * Stores a screen's rows and its history in one ring: head_ is the oldest stored row, and the last
 * rows_ of the count_ rows are the visible ones. Scrolling the whole screen appends to the ring or
 * turns it, while a smaller region is scrolled by swapping rows within the visible part. The
 * resize methods and clear_history move the rows out into a plain vector and store them again with
 * head_ at 0. They read the rows before changing the sizes and the ring, because line() and
 * index() work from both.
 */
#include "term/vt/screen.hpp"

#include <algorithm>
#include <utility>

namespace rez::vt {

Screen::Screen(int cols, int rows, std::size_t history_limit)
    : cols_(cols), rows_(rows), limit_(history_limit) {
  ring_.reserve(std::size_t(rows));
  for (int i = 0; i < rows; ++i) ring_.push_back(blank_row(Cell{}));
  count_ = std::size_t(rows);
}

Row Screen::blank_row(const Cell& blank) const {
  Row r;
  r.reset(std::size_t(cols_), blank);
  return r;
}

void Screen::scroll_up(int top, int bottom, int n, const Cell& blank, bool to_history) {
  if (n <= 0 || top > bottom) return;
  int height = bottom - top + 1;
  // Rows enter the history only when the region is the whole screen. With limit 1000 and 24 rows
  // the ring grows to 1024 rows; after that the oldest row is reused.
  if (to_history && top == 0 && bottom == rows_ - 1 && limit_ > 0) {
    if (n > rows_) n = rows_;
    for (int i = 0; i < n; ++i) {
      if (count_ < limit_ + std::size_t(rows_)) {
        // Still growing: the ring is kept linear (head 0) until it is full.
        if (head_ != 0) {
          // head_ can be non-zero here when a scroll without history has turned the ring.
          // push_back must land after the newest row, so the order is made linear first.
          std::rotate(ring_.begin(), ring_.begin() + long(head_), ring_.end());
          head_ = 0;
        }
        ring_.push_back(blank_row(blank));
        ++count_;
      } else {
        // The oldest history row becomes the bottom screen row, so it is reset before use.
        head_ = head_ + 1 < ring_.size() ? head_ + 1 : (head_ + 1) % ring_.size();
        line(rows_ - 1).reset(std::size_t(cols_), blank);
      }
    }
    return;
  }
  if (n > height) n = height;
  if (top == 0 && bottom == rows_ - 1 && count_ == std::size_t(rows_) && ring_.size() == count_) {
    // The ring is exactly the screen: turn it instead of moving rows.
    head_ = (head_ + std::size_t(n)) % ring_.size();
    for (int y = rows_ - n; y < rows_; ++y) line(y).reset(std::size_t(cols_), blank);
    return;
  }
  // Rows that only move keep their texts.
  for (int y = top; y + n <= bottom; ++y) std::swap(line_keeping_text(y), line_keeping_text(y + n));
  for (int y = bottom - n + 1; y <= bottom; ++y) line(y).reset(std::size_t(cols_), blank);
}

void Screen::scroll_down(int top, int bottom, int n, const Cell& blank) {
  if (n <= 0 || top > bottom) return;
  int height = bottom - top + 1;
  if (n > height) n = height;
  // Going from the bottom up, each swap fetches a row that has not been replaced yet. The
  // pushed-out rows end at the top of the region and are reset there.
  for (int y = bottom; y - n >= top; --y) std::swap(line_keeping_text(y), line_keeping_text(y - n));
  for (int y = top; y < top + n; ++y) line(y).reset(std::size_t(cols_), blank);
}

void Screen::clear_history() {
  std::vector<Row> keep;
  keep.reserve(std::size_t(rows_));
  for (int y = 0; y < rows_; ++y) keep.push_back(std::move(line(y)));
  ring_ = std::move(keep);
  head_ = 0;
  count_ = std::size_t(rows_);
}

void Screen::clear_all(const Cell& blank) {
  ring_.clear();
  for (int i = 0; i < rows_; ++i) ring_.push_back(blank_row(blank));
  head_ = 0;
  count_ = std::size_t(rows_);
}

namespace {

// Keeps the rule that a pending wrap exists only in the last column. Both sizes must be at least
// 1.
void clamp_cursor(Cursor& c, int cols, int rows) {
  c.row = std::clamp(c.row, 0, rows - 1);
  if (c.col >= cols) {
    c.col = cols - 1;
  }
  c.col = std::max(c.col, 0);
  if (c.col != cols - 1) c.wrap_pending = false;
}

bool row_blank(const Row& r) {
  if (r.wrapped || !r.extras.empty()) return false;
  for (const Cell& c : r.cells)
    if (!c.is_default_blank()) return false;
  return true;
}

}  // namespace

void Screen::resize_truncate(int cols, int rows) {
  std::vector<Row> screen;
  for (int y = 0; y < rows_; ++y) screen.push_back(std::move(line(y)));
  // Keep the cursor's row on screen: drop rows from the top when it would fall off.
  int drop_top = cursor.row >= rows ? cursor.row - rows + 1 : 0;
  // A cursor on row 20 of a screen cut to 10 rows gives drop_top 11: rows 11 to 20 stay and the
  // cursor lands on row 9.
  std::vector<Row> out;
  for (int y = drop_top; y < rows_ && int(out.size()) < rows; ++y) out.push_back(std::move(screen[std::size_t(y)]));
  while (int(out.size()) < rows) out.push_back(Row{});
  for (Row& r : out) {
    r.cells.resize(std::size_t(cols), Cell{});
    r.drop_extras(std::size_t(cols), 0xFFFF);
    // The cut removed the end of the row, so it no longer runs on into the next one.
    if (cols < cols_) r.wrapped = false;
    // A wide character cut in half at the new margin becomes blank.
    Cell& last = r.cells.back();
    if (last.flags & flag::Wide) last = Cell{};
  }
  cursor.row -= drop_top;
  // This may go below zero; clamp_cursor brings it back to row 0.
  saved.row -= drop_top;
  cols_ = cols;
  rows_ = rows;
  ring_ = std::move(out);
  head_ = 0;
  count_ = std::size_t(rows);
  clamp_cursor(cursor, cols, rows);
  clamp_cursor(saved, cols, rows);
}

void Screen::resize_reflow(int cols, int rows) {
  std::size_t hist = history();
  long cursor_abs = long(hist) + cursor.row;
  // With a wrap pending the cursor counts as standing after the last cell, so it stays behind the
  // last character when rewrapped.
  int cursor_col = cursor.wrap_pending ? cols_ : cursor.col;

  std::vector<Row> old;
  old.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) old.push_back(std::move(ring_[index(long(i))]));
  ring_.clear();

  std::vector<Row> out;
  out.reserve(old.size());
  long new_cursor_row = -1;
  int new_cursor_col = 0;
  bool new_pending = false;

  std::vector<Cell> line_cells;
  std::vector<std::pair<std::size_t, CellExtra>> line_extras;
  std::size_t i = 0;
  while (i < old.size()) {
    // One logical line: rows joined across soft wraps.
    line_cells.clear();
    line_extras.clear();
    long cursor_off = -1;
    std::size_t j = i;
    for (;; ++j) {
      Row& r = old[j];
      std::size_t len = r.cells.size();
      bool last = !r.wrapped || j + 1 == old.size();
      // This filler only marks that a wide character did not fit the old width, so it is not part
      // of the line's text.
      if (!last && len && (r.cells[len - 1].flags & flag::LeadingSpacer)) --len;
      if (last) {
        std::size_t content = len;
        while (content > 0 && r.cells[content - 1].is_default_blank()) --content;
        len = content;
      }
      if (long(j) == cursor_abs) {
        cursor_off = long(line_cells.size()) + cursor_col;
        // Blanks left of the cursor are kept, otherwise trimming would pull the cursor back to the
        // end of the text.
        if (std::size_t(cursor_col) > len) len = std::min<std::size_t>(std::size_t(cursor_col), r.cells.size());
      }
      for (auto& e : r.extras)
        if (e.col < len) {
          std::size_t off = line_cells.size() + e.col;
          line_extras.emplace_back(off, std::move(e));
        }
      line_cells.insert(line_cells.end(), r.cells.begin(), r.cells.begin() + long(len));
      if (last) break;
    }
    // Rewrap into rows of the new width.
    Row cur;
    cur.cells.reserve(std::size_t(cols));
    auto flush = [&](bool wrapped) {
      cur.wrapped = wrapped;
      cur.cells.resize(std::size_t(cols), Cell{});
      out.push_back(std::move(cur));
      cur = Row{};
      cur.cells.reserve(std::size_t(cols));
    };
    // The loop below walks the extras forward once, in step with the cells, so they must be in
    // order of offset.
    std::sort(line_extras.begin(), line_extras.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t next_extra = 0;
    for (std::size_t k = 0; k < line_cells.size(); ++k) {
      Cell c = line_cells[k];
      bool wide = (c.flags & flag::Wide) && k + 1 < line_cells.size() && (line_cells[k + 1].flags & flag::Spacer);
      if (wide && int(cur.cells.size()) == cols - 1) {
        Cell lead{};
        lead.flags = flag::LeadingSpacer;
        cur.cells.push_back(lead);
      }
      // A full row is flushed only when another cell follows, so a line that exactly fills the
      // width leaves no empty row behind it.
      if (int(cur.cells.size()) == cols) flush(true);
      if (long(k) == cursor_off) {
        new_cursor_row = long(out.size());
        new_cursor_col = int(cur.cells.size());
      }
      if (!wide && (c.flags & flag::Wide)) c.flags &= std::uint16_t(~flag::Wide);
      std::size_t col = cur.cells.size();
      // The flag is set again below only if an extra really is attached to this cell.
      c.flags &= std::uint16_t(~flag::Extra);
      cur.cells.push_back(c);
      while (next_extra < line_extras.size() && line_extras[next_extra].first < k) ++next_extra;
      if (next_extra < line_extras.size() && line_extras[next_extra].first == k) {
        CellExtra x = std::move(line_extras[next_extra].second);
        x.col = std::uint16_t(col);
        cur.extras.push_back(std::move(x));
        cur.cells.back().flags |= flag::Extra;
        ++next_extra;
      }
      if (wide) {
        ++k;
        if (long(k) == cursor_off) {
          new_cursor_row = long(out.size());
          new_cursor_col = int(cur.cells.size());
        }
        Cell s = line_cells[k];
        s.flags &= std::uint16_t(~flag::Extra);
        cur.cells.push_back(s);
      }
    }
    // The cursor stands after the text. 80 cells rewrapped to 40 fill two rows, so it goes to
    // column 39 of the second with a wrap pending.
    if (cursor_off >= long(line_cells.size())) {
      if (int(cur.cells.size()) >= cols) {
        new_cursor_row = long(out.size());
        new_cursor_col = cols - 1;
        new_pending = true;
      } else {
        new_cursor_row = long(out.size());
        new_cursor_col = int(cur.cells.size()) + int(cursor_off - long(line_cells.size()));
        if (new_cursor_col >= cols) {
          new_cursor_col = cols - 1;
        }
      }
    }
    // Runs for an empty line too, which keeps it as one blank row.
    flush(false);
    i = j + 1;
  }

  if (new_cursor_row < 0) new_cursor_row = long(out.size()) - 1;
  // Blank rows below the cursor are not kept: the screen is padded again.
  std::size_t len = out.size();
  while (len > std::size_t(new_cursor_row) + 1 && row_blank(out[len - 1])) --len;
  out.resize(len);
  std::size_t top = len > std::size_t(rows) ? len - std::size_t(rows) : 0;
  // The screen starts no lower than the cursor's row, so the cursor stays in view.
  if (std::size_t(new_cursor_row) < top) top = std::size_t(new_cursor_row);
  std::size_t first = top > limit_ ? top - limit_ : 0;

  ring_.reserve(top - first + std::size_t(rows));
  for (std::size_t k = first; k < top; ++k) ring_.push_back(std::move(out[k]));
  for (std::size_t k = top; k < top + std::size_t(rows); ++k) {
    if (k < out.size()) ring_.push_back(std::move(out[k]));
    else {
      Row r;
      r.cells.assign(std::size_t(cols), Cell{});
      ring_.push_back(std::move(r));
    }
  }
  head_ = 0;
  count_ = ring_.size();
  cols_ = cols;
  rows_ = rows;
  cursor.row = int(new_cursor_row - long(top));
  cursor.col = new_cursor_col;
  cursor.wrap_pending = new_pending;
  clamp_cursor(cursor, cols, rows);
  clamp_cursor(saved, cols, rows);
}

}  // namespace rez::vt
