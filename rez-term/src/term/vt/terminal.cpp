/*
 * Applies parsed terminal input to the grid: printed characters, control bytes, and ESC, CSI and
 * OSC sequences. Each handler changes the active screen, its cursor or the modes, and sends
 * answers through reply() and events to the listener. Printing, erasing and editing share the
 * helpers that keep wide characters, cell extras and the rows' text copies consistent, and these
 * must run before cells are overwritten because they read the old flags. A character written in
 * the last column only sets wrap_pending; the next printed one makes the line break. The scroll
 * region top_ to bottom_ is zero-based and inclusive.
 */
#include "term/vt/terminal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "term/vt/utf8.hpp"
#include "term/vt/width.hpp"

namespace rez::vt {

namespace {

// Two columns is the least that can hold a wide character; print relies on it when it steps back
// to cols_ - 2.
constexpr int kMinCols = 2, kMaxCols = 1024, kMinRows = 2, kMaxRows = 512;
constexpr std::size_t kTitleMax = 4096;
constexpr std::size_t kTitleStackMax = 10;
constexpr std::size_t kZeroWidthMax = 16;
// Hyperlink targets: one at most 2,048 bytes, 4,096 of them and 1 MiB in all.
constexpr std::size_t kLinkMax = 2048;
// Link ids are 16-bit and start at 1, so this limit has to stay below 65,536.
constexpr std::size_t kLinksMax = 4096;
constexpr std::size_t kLinkBytesMax = 1u << 20;

const char32_t kDecGraphics[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

std::string num(long v) { return std::to_string(v); }

}  // namespace

// The screens are built from the clamped cols_ and rows_, so those members must be declared before
// them. The alternate screen gets a limit of 0 and so keeps no history.
Terminal::Terminal(int cols, int rows, std::size_t scrollback, Listener* listener)
    : cols_(std::clamp(cols, kMinCols, kMaxCols)),
      rows_(std::clamp(rows, kMinRows, kMaxRows)),
      main_(cols_, rows_, scrollback),
      alt_(cols_, rows_, 0),
      active_(&main_),
      bottom_(rows_ - 1),
      listener_(listener) {
  reset_tabs();
}

// Ids are one-based positions in links_, with 0 for no link; an id beyond the table gives an empty
// view.
std::string_view Terminal::link_uri(std::uint16_t id) const {
  if (id == 0 || id > links_.size()) return {};
  return links_[id - 1];
}

// Erased and scrolled-in cells take the pen's background but not its foreground, styles or link.
Cell Terminal::blank() const {
  Cell c;
  c.bg = active_->cursor.pen.bg;
  return c;
}

// The character is left for the caller to set. An underline colour has no place in a cell and is
// added by apply_pen_extra.
Cell Terminal::pen_cell() const {
  const Pen& p = active_->cursor.pen;
  Cell c;
  c.fg = p.fg;
  c.bg = p.bg;
  c.flags = p.flags;
  c.link = p.link;
  return c;
}

// The old cell's extra goes first: once the new flags are stored, nothing would show that the
// column still has one, and its marks would stay in the row's list.
void Terminal::put_cell(Row& r, int col, const Cell& c) {
  Cell& dst = r.cells[std::size_t(col)];
  if (dst.flags & flag::Extra) r.drop_extras(std::size_t(col), std::size_t(col) + 1);
  dst = c;
}

// Call this after put_cell, whose overwrite would undo it. For a wide character only the first
// cell gets the extra.
void Terminal::apply_pen_extra(Row& r, int col) {
  const Pen& p = active_->cursor.pen;
  if (!p.has_underline_color) return;
  CellExtra& e = r.extra_mut(std::size_t(col));
  e.has_underline_color = true;
  e.underline_color = p.underline_color;
}

namespace {

// Cell col becomes a plain blank that keeps its colours: no half of a wide
// character any more, and without the marks it carried.
void blank_half(Row& r, int col) {
  Cell& c = r.cells[std::size_t(col)];
  c.ch = U' ';
  c.flags &= std::uint16_t(~(flag::Wide | flag::Spacer));
  if (c.flags & flag::Extra) {
    r.drop_extras(std::size_t(col), std::size_t(col) + 1);
    c.flags &= std::uint16_t(~flag::Extra);
  }
}

}  // namespace

// Before cell col is overwritten: the other half of a wide character that
// the cell belongs to becomes a blank.
void Terminal::fix_wide_at(Row& r, int col) {
  // Only the neighbour is changed here; the caller overwrites cell col itself. Columns outside the
  // row are ignored, so callers may pass the ends of a range unchecked.
  if (col < 0 || col >= cols_) return;
  const Cell& c = r.cells[std::size_t(col)];
  if ((c.flags & flag::Spacer) && col > 0 && (r.cells[std::size_t(col - 1)].flags & flag::Wide))
    blank_half(r, col - 1);
  if ((c.flags & flag::Wide) && col + 1 < cols_ && (r.cells[std::size_t(col + 1)].flags & flag::Spacer))
    blank_half(r, col + 1);
}

// Blanks [from, to), cut to the row; an empty range does nothing. Halves of wide characters just
// outside either end are blanked too. The wrapped flag is left to the caller, since only some
// erasures end the soft wrap.
void Terminal::clear_cells(Row& r, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, cols_);
  if (from >= to) return;
  // Both ends are mended before the fill, which removes the Wide and Spacer flags that tell where
  // the other half is.
  fix_wide_at(r, from);
  fix_wide_at(r, to - 1);
  r.drop_extras(std::size_t(from), std::size_t(to));
  Cell b = blank();
  fill_cells(r.cells.data() + from, std::size_t(to - from), b);
  if (r.plain_ok) {
    // The row held no wide character or extra, so nothing beyond [from, to) changed.
    const char t = plain_byte(b);
    if (t) std::fill(r.plain.begin() + from, r.plain.begin() + to, t);
    // When the blank has no plain byte the text copy can't represent it, so the copy is marked out
    // of step.
    r.plain_ok = t != 0;
  }
}

// The 32 codes 0x5F to 0x7E index the 32 table entries: 'q' is 0x71, so it takes entry 18, which
// is 0x2500, a horizontal line. In the 'A' set only '#' differs from ASCII.
char32_t Terminal::map_charset(std::uint8_t b) const {
  const Cursor& c = active_->cursor;
  std::uint8_t set = c.charset[c.gl & 3];
  if (set == '0' && b >= 0x5F && b <= 0x7E) return kDecGraphics[b - 0x5F];
  if (set == 'A' && b == '#') return 0x00A3;
  return b;
}

namespace {

// Cells of printable ASCII in the pen `tmpl`: the template with each byte
// as its character, one 16-byte store per cell.
inline void put_ascii(Cell* cells, Cell tmpl, const std::uint8_t* s, std::size_t k) {
#if defined(__SSE2__)
  // Zeroing the character lets the byte be put in with an OR. This path relies on a cell being 16
  // bytes with ch first.
  tmpl.ch = 0;  // the character is the low four bytes of a cell
  __m128i t;
  std::memcpy(&t, &tmpl, sizeof t);
  std::size_t i = 0;
  for (; i + 4 <= k; i += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), _mm_or_si128(t, _mm_cvtsi32_si128(s[i])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i + 1), _mm_or_si128(t, _mm_cvtsi32_si128(s[i + 1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i + 2), _mm_or_si128(t, _mm_cvtsi32_si128(s[i + 2])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i + 3), _mm_or_si128(t, _mm_cvtsi32_si128(s[i + 3])));
  }
  for (; i < k; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), _mm_or_si128(t, _mm_cvtsi32_si128(s[i])));
#else
  for (std::size_t i = 0; i < k; ++i) {
    tmpl.ch = s[i];
    cells[i] = tmpl;
  }
#endif
}

}  // namespace

// Writes a run of printable ASCII a row at a time. Another character set, insert mode, disabled
// auto-wrap or an underline colour needs work per character, so those runs go through print
// instead.
void Terminal::print_ascii(const std::uint8_t* s, std::size_t n) {
  Cursor& c = cur();
  if (c.charset[c.gl & 3] != 'B' || modes_.insert || !modes_.autowrap || c.pen.has_underline_color) {
    for (std::size_t i = 0; i < n; ++i) print(map_charset(s[i]));
    return;
  }
  Cell tmpl = pen_cell();
  while (n) {
    // The wrap comes before the row is fetched, since it moves the cursor and may scroll. For 100
    // bytes from column 0 of 80, the first pass writes 80 and leaves a wrap pending; the second
    // wraps, writes 20 and stops at column 20.
    if (c.wrap_pending) wrap_line();
    Row& r = active_->line_keeping_text(c.row);
    int x = c.col;
    // The cursor column is at most cols_ - 1, so k is at least 1 and cells[k - 1] exists.
    std::size_t k = std::min<std::size_t>(n, std::size_t(cols_ - x));
    Cell* cells = r.cells.data() + x;
    // Only a wide character's half at either end of the run needs fixing.
    if ((cells[0].flags | cells[k - 1].flags) & (flag::Wide | flag::Spacer)) {
      fix_wide_at(r, x);
      fix_wide_at(r, x + int(k) - 1);
    }
    // Extras of the whole run are dropped here because put_ascii overwrites the flags without
    // looking at them.
    if (!r.extras.empty()) r.drop_extras(std::size_t(x), std::size_t(x) + k);
    put_ascii(cells, tmpl, s, k);
    // A row with no wide character had nothing for fix_wide_at to change;
    // the run is printable ASCII, its bytes are its text.
    if (r.plain_ok) std::memcpy(r.plain.data() + x, s, k);
    // Remembered for the repeat sequence, CSI b.
    last_char_ = s[k - 1];
    have_last_char_ = true;
    x += int(k);
    s += k;
    n -= k;
    if (x >= cols_) {
      c.col = cols_ - 1;
      c.wrap_pending = true;
    } else {
      c.col = x;
    }
  }
}

// Writes one character of width 0, 1 or 2. Codes below 0x80 go through the current character set
// first; the width is taken from the mapped character.
void Terminal::print(char32_t ch) {
  Cursor& c = cur();
  if (ch < 0x80) ch = map_charset(std::uint8_t(ch));
  int w = char_width(ch);
  if (w == 0) {
    // A zero-width character joins the one before it. With a wrap pending the cursor still stands
    // on that cell, otherwise it is one to the left; at column 0 there is none and the character
    // is dropped.
    int x = c.wrap_pending ? c.col : c.col - 1;
    if (x < 0) return;
    Row& r = active_->line(c.row);
    // On the second half of a wide character the mark goes to the first half, which holds the
    // character.
    if ((r.cells[std::size_t(x)].flags & flag::Spacer) && x > 0) --x;
    CellExtra& e = r.extra_mut(std::size_t(x));
    if (e.zero_width.size() < kZeroWidthMax) e.zero_width.push_back(ch);
    return;
  }
  if (c.wrap_pending && modes_.autowrap) wrap_line();
  // A wide character needs two cells. At column 79 of 80 it leaves a filler there and goes to the
  // next row, or without auto-wrap it is written at columns 78 and 79.
  if (w == 2 && c.col >= cols_ - 1) {
    if (modes_.autowrap) {
      Row& r = active_->line(c.row);
      fix_wide_at(r, c.col);
      Cell lead = blank();
      // resize_reflow recognises the filler by this flag and leaves it out when it joins the rows.
      lead.flags = flag::LeadingSpacer;
      put_cell(r, c.col, lead);
      wrap_line();
    } else {
      c.col = cols_ - 2;
    }
  }
  // Room is made after any wrap, so the cells shift on the row that takes the character.
  if (modes_.insert) insert_chars(w);
  Row& r = active_->line(c.row);
  Cell cell = pen_cell();
  cell.ch = ch;
  fix_wide_at(r, c.col);
  if (w == 2) {
    // A wide character overwrites two cells, and the second may itself be the first half of
    // another wide character.
    fix_wide_at(r, c.col + 1);
    cell.flags |= flag::Wide;
    put_cell(r, c.col, cell);
    Cell sp = pen_cell();
    sp.flags |= flag::Spacer;
    put_cell(r, c.col + 1, sp);
  } else {
    put_cell(r, c.col, cell);
  }
  apply_pen_extra(r, c.col);
  last_char_ = ch;
  have_last_char_ = true;
  c.col += w;
  if (c.col >= cols_) {
    // The wrap is remembered also with auto-wrap off (it then never
    // happens), so that a zero-width character still finds the cell just
    // written in the last column.
    c.col = cols_ - 1;
    c.wrap_pending = true;
  }
}

void Terminal::wrap_line() {
  Cursor& c = cur();
  // Marked before the linefeed, which may move the cursor to another row or scroll this one away.
  // resize_reflow joins rows by this flag.
  active_->line_keeping_text(c.row).wrapped = true;
  c.col = 0;
  c.wrap_pending = false;
  linefeed();
}

void Terminal::linefeed() {
  Cursor& c = cur();
  c.wrap_pending = false;
  // Only the region's bottom row scrolls. Below the region the cursor moves down until the last
  // screen row and then stays. The column does not change.
  if (c.row == bottom_) active_->scroll_up(top_, bottom_, 1, blank());
  else if (c.row < rows_ - 1) ++c.row;
}

void Terminal::reverse_index() {
  Cursor& c = cur();
  c.wrap_pending = false;
  // The mirror of linefeed: the row pushed out at the bottom is lost, and nothing comes back from
  // the history.
  if (c.row == top_) active_->scroll_down(top_, bottom_, 1, blank());
  else if (c.row > 0) --c.row;
}

void Terminal::carriage_return() {
  cur().col = 0;
  cur().wrap_pending = false;
}

void Terminal::move_to(int row, int col) {
  Cursor& c = cur();
  c.row = std::clamp(row, 0, rows_ - 1);
  c.col = std::clamp(col, 0, cols_ - 1);
  c.wrap_pending = false;
}

void Terminal::move_to_relative(int row, int col) {
  // In origin mode rows count from the region's top and can't leave it: with top_ 4 and bottom_
  // 19, row 0 becomes 4 and row 30 becomes 19.
  if (modes_.origin) {
    Cursor& c = cur();
    c.row = std::clamp(row + top_, top_, bottom_);
    c.col = std::clamp(col, 0, cols_ - 1);
    c.wrap_pending = false;
  } else {
    move_to(row, col);
  }
}

void Terminal::reset_tabs() {
  tabs_.assign(std::size_t(cols_), false);
  // Stops are at columns 8, 16, 24 and so on; column 0 has none.
  for (int i = 8; i < cols_; i += 8) tabs_[std::size_t(i)] = true;
}

// Tabs end a pending wrap only when they move the cursor. A forward tab from
// the last column cannot move, so the next character still wraps to the next
// line (xterm and libvterm); a backward tab moves and ends it (libvterm).
void Terminal::tab(int n) {
  Cursor& c = cur();
  int from = c.col;
  while (n-- > 0) {
    int x = c.col + 1;
    while (x < cols_ && !tabs_[std::size_t(x)]) ++x;
    c.col = std::min(x, cols_ - 1);
    // Stops early so that a huge count does not keep looping at the last column.
    if (c.col == cols_ - 1) break;
  }
  if (c.col != from) c.wrap_pending = false;
}

void Terminal::back_tab(int n) {
  Cursor& c = cur();
  int from = c.col;
  while (n-- > 0 && c.col > 0) {
    int x = c.col - 1;
    while (x > 0 && !tabs_[std::size_t(x)]) --x;
    c.col = x;
  }
  if (c.col != from) c.wrap_pending = false;
}

void Terminal::execute(std::uint8_t b) {
  switch (b) {
    case 0x07:
      if (listener_) listener_->other(EventKind::Bell);
      break;
    case 0x08: {
      // As in xterm: one column left, also from a pending wrap.
      Cursor& c = cur();
      c.wrap_pending = false;
      if (c.col > 0) --c.col;
      break;
    }
    case 0x09: tab(1); break;
    case 0x0A: case 0x0B: case 0x0C:
      linefeed();
      // Newline mode adds a carriage return to line feed, vertical tab and form feed alike.
      if (modes_.newline) carriage_return();
      break;
    case 0x0D: carriage_return(); break;
    // Shift out and shift in choose G1 or G0 for the codes that map_charset translates.
    case 0x0E: cur().gl = 1; break;
    case 0x0F: cur().gl = 0; break;
    default: break;
  }
}

void Terminal::save_cursor() {
  active_->saved = active_->cursor;
  // The current origin mode lives in modes_, not in the cursor, so it is copied in here and put
  // back by restore_cursor.
  active_->saved.origin = modes_.origin;
}

void Terminal::restore_cursor() {
  // Works on a copy, so one save can be restored many times. If nothing was saved, the default
  // cursor is used: top left, default pen, ASCII sets.
  Cursor s = active_->saved;
  modes_.origin = s.origin;
  s.row = std::clamp(s.row, 0, rows_ - 1);
  s.col = std::clamp(s.col, 0, cols_ - 1);
  if (s.col != cols_ - 1) s.wrap_pending = false;
  active_->cursor = s;
}

void Terminal::set_title(std::string title) {
  // The text is made valid first and cut second, so the limit of 4,096 applies to the text that is
  // stored.
  title = std::string(cut_utf8(to_valid_utf8(title), kTitleMax));
  title_ = title;
  if (listener_) listener_->title_set(title_);
}

void Terminal::full_reset() {
  modes_ = Modes{};
  // switch_screen tests modes_.alt_screen while writes go to active_, so the two must be reset
  // together.
  active_ = &main_;
  main_.clear_all(Cell{});
  main_.clear_history();
  alt_.clear_all(Cell{});
  main_.cursor = Cursor{};
  main_.saved = Cursor{};
  alt_.cursor = Cursor{};
  alt_.saved = Cursor{};
  top_ = 0;
  bottom_ = rows_ - 1;
  reset_tabs();
  have_last_char_ = false;
  title_.clear();
  title_stack_.clear();
  if (listener_) listener_->title_reset();
}

// Resets modes, margins, pen and character sets but leaves the screen's text, the cursor position,
// the tab stops and the title. Only the active screen's saved cursor is forgotten.
void Terminal::soft_reset() {
  modes_.cursor_visible = true;
  modes_.insert = false;
  modes_.origin = false;
  modes_.autowrap = true;
  modes_.app_cursor = false;
  modes_.app_keypad = false;
  top_ = 0;
  bottom_ = rows_ - 1;
  Cursor& c = cur();
  c.pen = Pen{};
  c.gl = 0;
  for (auto& s : c.charset) s = 'B';
  active_->saved = Cursor{};
}

void Terminal::esc_dispatch(const Intermediates& in, std::uint8_t final) {
  if (in.overflow) return;
  if (in.n == 0) {
    switch (final) {
      case '7': save_cursor(); break;
      case '8': restore_cursor(); break;
      case 'c': full_reset(); break;
      case 'D': linefeed(); break;
      case 'E': linefeed(); carriage_return(); break;
      case 'H': tabs_[std::size_t(cur().col)] = true; break;
      case 'M': reverse_index(); break;
      case '=': modes_.app_keypad = true; break;
      case '>': modes_.app_keypad = false; break;
      case 'Z': reply("\x1b[?62;22c"); break;
      default: break;
    }
    return;
  }
  std::uint8_t i0 = in.c[0];
  if (in.n == 1 && (i0 == '(' || i0 == ')' || i0 == '*' || i0 == '+')) {
    // Designations other than '0' and 'A' fall back to ASCII, so map_charset meets only the sets
    // it knows.
    std::uint8_t set = (final == '0' || final == 'A') ? final : 'B';
    cur().charset[i0 == '(' ? 0 : i0 == ')' ? 1 : i0 == '*' ? 2 : 3] = set;
    return;
  }
  // The alignment test: margins go back to the full screen, each cell becomes a default-coloured E
  // and the cursor goes home.
  if (in.n == 1 && i0 == '#' && final == '8') {
    top_ = 0;
    bottom_ = rows_ - 1;
    for (int y = 0; y < rows_; ++y) {
      Row& r = active_->line(y);
      Cell e;
      e.ch = U'E';
      r.reset(std::size_t(cols_), e);
    }
    move_to(0, 0);
  }
}

void Terminal::erase_display(std::uint32_t mode) {
  Cursor& c = cur();
  // Erasing the screen ends a pending wrap; an unknown mode does nothing.
  if (mode <= 2) c.wrap_pending = false;
  switch (mode) {
    case 0: {
      Row& r = active_->line_keeping_text(c.row);
      clear_cells(r, c.col, cols_);
      // The end of the row is gone, so it no longer continues on the next one. Mode 1 leaves the
      // flag alone because the row's end survives.
      r.wrapped = false;
      for (int y = c.row + 1; y < rows_; ++y) active_->line(y).reset(std::size_t(cols_), blank());
      break;
    }
    case 1: {
      for (int y = 0; y < c.row; ++y) active_->line(y).reset(std::size_t(cols_), blank());
      // The cell under the cursor is erased as well, hence col + 1.
      clear_cells(active_->line_keeping_text(c.row), 0, c.col + 1);
      break;
    }
    case 2:
      for (int y = 0; y < rows_; ++y) active_->line(y).reset(std::size_t(cols_), blank());
      break;
    case 3:
      // The history belongs to the main screen, so this does nothing while the alternate one is
      // shown.
      if (active_ == &main_) main_.clear_history();
      break;
    default: break;
  }
}

void Terminal::erase_line(std::uint32_t mode) {
  Cursor& c = cur();
  if (mode > 2) return;
  c.wrap_pending = false;
  Row& r = active_->line_keeping_text(c.row);
  switch (mode) {
    case 0: clear_cells(r, c.col, cols_); r.wrapped = false; break;
    case 1: clear_cells(r, 0, c.col + 1); break;
    case 2: clear_cells(r, 0, cols_); r.wrapped = false; break;
    default: break;
  }
}

// The row under the cursor for inserting or deleting n cells there, with n
// cut to the cells right of the cursor; none when that leaves nothing.
Row* Terminal::row_for_char_edit(int& n) {
  Cursor& c = cur();
  c.wrap_pending = false;
  n = std::min(n, cols_ - c.col);
  if (n <= 0) return nullptr;
  // line() marks the text copy out of step, so the callers can shift cells without updating it.
  return &active_->line(c.row);
}

// As xterm: a wide character that starts under the cursor moves whole; one
// the cursor splits is blanked, and so is one whose second half would be
// pushed past the right margin.
void Terminal::insert_chars(int n) {
  Row* row = row_for_char_edit(n);
  if (!row) return;
  Row& r = *row;
  Cursor& c = cur();
  if (r.cells[std::size_t(c.col)].flags & flag::Spacer) {
    // The first call blanks the half left of the cursor, the second the half under it. Otherwise a
    // lone second half would be shifted right.
    fix_wide_at(r, c.col);
    blank_half(r, c.col);
  }
  // With 10 columns, the cursor at 4 and n = 3, cells 4 to 6 move to 7 to 9 and the old 7 to 9
  // fall off.
  std::move_backward(r.cells.begin() + c.col, r.cells.end() - n, r.cells.end());
  if (!r.extras.empty()) {
    // Extras find their cell by column, so they must shift with it; those pushed past the margin
    // are then removed.
    for (auto& e : r.extras)
      if (e.col >= c.col) e.col = std::uint16_t(e.col + n);
    std::erase_if(r.extras, [&](const CellExtra& e) { return e.col >= cols_; });
  }
  Cell b = blank();
  fill_cells(r.cells.data() + c.col, std::size_t(n), b);
  if (r.cells.back().flags & flag::Wide) blank_half(r, cols_ - 1);
}

// The first and the last deleted cell may each split a wide character: its
// kept half is blanked. A wide character wholly after them moves whole.
void Terminal::delete_chars(int n) {
  Row* row = row_for_char_edit(n);
  if (!row) return;
  Row& r = *row;
  Cursor& c = cur();
  fix_wide_at(r, c.col);
  fix_wide_at(r, c.col + n - 1);
  if (!r.extras.empty()) {
    // Removal has to come before the shift, or moved extras would be mistaken for deleted ones.
    // With the cursor at 2 and n = 3, extras at 2 to 4 go and one at 6 moves to 3.
    std::erase_if(r.extras, [&](const CellExtra& e) { return e.col >= c.col && e.col < c.col + n; });
    for (auto& e : r.extras)
      if (e.col >= c.col + n) e.col = std::uint16_t(e.col - n);
  }
  std::move(r.cells.begin() + c.col + n, r.cells.end(), r.cells.begin() + c.col);
  Cell b = blank();
  fill_cells(r.cells.data() + (r.cells.size() - std::size_t(n)), std::size_t(n), b);
}

void Terminal::insert_lines(int n) {
  Cursor& c = cur();
  // Outside the scroll region the sequence is ignored. Inside, rows from the cursor to the bottom
  // margin move down, and scroll_down cuts n to that height.
  if (c.row < top_ || c.row > bottom_) return;
  active_->scroll_down(c.row, bottom_, n, blank());
  c.col = 0;
  c.wrap_pending = false;
}

void Terminal::delete_lines(int n) {
  Cursor& c = cur();
  if (c.row < top_ || c.row > bottom_) return;
  // The last argument keeps deleted lines out of the history, even when the cursor is on row 0 and
  // the region is the whole screen.
  active_->scroll_up(c.row, bottom_, n, blank(), false);
  c.col = 0;
  c.wrap_pending = false;
}

void Terminal::switch_screen(bool alt, bool clear_alt, bool save_restore) {
  if (alt == modes_.alt_screen) {
    // As xterm does for mode 1049 on the screen already shown: setting it
    // saves the cursor and clears the alternate screen, resetting it
    // restores the cursor.
    if (save_restore && alt) {
      save_cursor();
      if (clear_alt) alt_.clear_all(Cell{});
    } else if (save_restore) {
      restore_cursor();
    }
    return;
  }
  if (alt) {
    // Saved while active_ is still the main screen, so that restore_cursor finds it there after
    // the switch back.
    if (save_restore) save_cursor();
    // The alternate screen starts with the main cursor's position, pen and character sets, also
    // when it is not cleared.
    Cursor carried = main_.cursor;
    if (clear_alt) alt_.clear_all(Cell{});
    alt_.cursor = carried;
    active_ = &alt_;
    modes_.alt_screen = true;
  } else {
    if (clear_alt) alt_.clear_all(Cell{});
    // Position and pen are carried back, but the main screen keeps its own character sets. With
    // save_restore the saved cursor then replaces all of this, which needs active_ to be the main
    // screen already.
    main_.cursor.row = alt_.cursor.row;
    main_.cursor.col = alt_.cursor.col;
    main_.cursor.wrap_pending = alt_.cursor.wrap_pending;
    main_.cursor.pen = alt_.cursor.pen;
    active_ = &main_;
    modes_.alt_screen = false;
    if (save_restore) restore_cursor();
  }
}

void Terminal::set_private_mode(std::uint32_t m, bool on) {
  switch (m) {
    case 1: modes_.app_cursor = on; break;
    // Setting or resetting origin mode also homes the cursor, to the region's top or the screen's,
    // according to the new setting.
    case 6: modes_.origin = on; move_to_relative(0, 0); break;
    case 7: modes_.autowrap = on; break;
    case 25: modes_.cursor_visible = on; break;
    case 47: switch_screen(on, false, false); break;
    // Mode 1047 clears the alternate screen on leaving it, 1049 clears it on entering and also
    // saves the cursor, and 47 does neither.
    case 1047: switch_screen(on, !on, false); break;
    case 1048: if (on) save_cursor(); else restore_cursor(); break;
    case 1049: switch_screen(on, on, true); break;
    case 1000: case 1002: case 1003:
      // At most one of the three tracking modes is on; resetting one of them turns off whichever
      // was set.
      modes_.mouse_click = modes_.mouse_drag = modes_.mouse_motion = false;
      if (on) (m == 1000 ? modes_.mouse_click : m == 1002 ? modes_.mouse_drag : modes_.mouse_motion) = true;
      break;
    case 1004: modes_.focus_events = on; break;
    case 1005: case 1006:
      modes_.utf8_mouse = modes_.sgr_mouse = false;
      if (on) (m == 1005 ? modes_.utf8_mouse : modes_.sgr_mouse) = true;
      break;
    case 2004: modes_.bracketed_paste = on; break;
    case 2026: modes_.synchronized = on; break;
    case 12: if (listener_) listener_->other(EventKind::CursorBlinkChange); break;
    default: break;
  }
}

void Terminal::set_mode(const Params& p, bool on) {
  for (int i = 0; i < p.n; ++i) {
    if (p.v[i] == 4) modes_.insert = on;
    else if (p.v[i] == 20) modes_.newline = on;
  }
}

void Terminal::report_mode(std::uint32_t m, bool priv) {
  // The answer is 1 for set, 2 for reset and 0 for a mode not known here. With auto-wrap on, a
  // query for private mode 7 is answered with ESC [ ? 7 ; 1 $ y.
  int v = 0;
  if (priv) {
    switch (m) {
      case 1: v = modes_.app_cursor ? 1 : 2; break;
      case 6: v = modes_.origin ? 1 : 2; break;
      case 7: v = modes_.autowrap ? 1 : 2; break;
      case 25: v = modes_.cursor_visible ? 1 : 2; break;
      case 47: case 1047: case 1049: v = modes_.alt_screen ? 1 : 2; break;
      case 1000: v = modes_.mouse_click ? 1 : 2; break;
      case 1002: v = modes_.mouse_drag ? 1 : 2; break;
      case 1003: v = modes_.mouse_motion ? 1 : 2; break;
      case 1004: v = modes_.focus_events ? 1 : 2; break;
      case 1005: v = modes_.utf8_mouse ? 1 : 2; break;
      case 1006: v = modes_.sgr_mouse ? 1 : 2; break;
      case 2004: v = modes_.bracketed_paste ? 1 : 2; break;
      case 2026: v = modes_.synchronized ? 1 : 2; break;
      default: v = 0;
    }
    reply("\x1b[?" + num(m) + ";" + num(v) + "$y");
  } else {
    if (m == 4) v = modes_.insert ? 1 : 2;
    else if (m == 20) v = modes_.newline ? 1 : 2;
    reply("\x1b[" + num(m) + ";" + num(v) + "$y");
  }
}

namespace {

// Reads an extended colour (38, 48, 58) at parameter i; returns the index
// of the next parameter to look at.
int extended_color(const Params& p, int i, int end_sub, Color& out, bool& ok) {
  // While ok is false the caller must not use out. The returned index still moves past the
  // parameters consumed, so they aren't read as styles.
  ok = false;
  auto clamp8 = [](std::uint32_t v) { return std::uint8_t(std::min<std::uint32_t>(v, 255)); };
  if (end_sub > i + 1) {  // colon form: 38:5:n or 38:2:[cs:]r:g:b
    std::uint32_t kind = p.raw(i + 1);
    int subs = end_sub - (i + 2);
    if (kind == 5 && subs >= 1) {
      out = Color::indexed(clamp8(p.raw(i + 2)));
      ok = true;
    } else if (kind == 2 && subs >= 3) {
      // With four values after the kind the first is a colour space and is skipped:
      // 38:2:0:10:20:30 has end_sub 6, so b is 3 and the colour is 10, 20, 30.
      int b = subs >= 4 ? end_sub - 3 : i + 2;
      out = Color::rgb(clamp8(p.raw(b)), clamp8(p.raw(b + 1)), clamp8(p.raw(b + 2)));
      ok = true;
    }
    return end_sub;
  }
  if (i + 1 >= p.n) return i + 1;
  std::uint32_t kind = p.raw(i + 1);
  if (kind == 5) {
    // An unfinished colour uses up the remaining parameters, so its numbers aren't taken for style
    // codes.
    if (i + 2 >= p.n) return p.n;
    out = Color::indexed(clamp8(p.raw(i + 2)));
    ok = true;
    return i + 3;
  }
  if (kind == 2) {
    if (i + 4 >= p.n) return p.n;
    out = Color::rgb(clamp8(p.raw(i + 2)), clamp8(p.raw(i + 3)), clamp8(p.raw(i + 4)));
    ok = true;
    return i + 5;
  }
  return i + 2;
}

}  // namespace

void Terminal::sgr(const Params& p) {
  Pen& pen = cur().pen;
  if (p.n == 0) {
    // Links are started and ended by OSC 8 alone, so a style reset must not end one.
    std::uint16_t link = pen.link;
    pen = Pen{};
    pen.link = link;
    return;
  }
  int i = 0;
  while (i < p.n) {
    // Finds the end of the colon-joined group that starts at i, so that sub-parameters aren't read
    // as codes of their own.
    int end_sub = i + 1;
    while (end_sub < p.n && p.is_sub(end_sub)) ++end_sub;
    std::uint32_t v = p.raw(i);
    int next = end_sub;
    switch (v) {
      case 0: { std::uint16_t link = pen.link; pen = Pen{}; pen.link = link; break; }
      case 1: pen.flags |= flag::Bold; break;
      case 2: pen.flags |= flag::Dim; break;
      case 3: pen.flags |= flag::Italic; break;
      case 4: {
        // A plain 4 means style 1, a single underline. 4:3 picks the curly one and 4:0 turns
        // underlining off; styles of 6 and above are drawn as a single underline.
        std::uint32_t style = end_sub > i + 1 ? p.raw(i + 1) : 1;
        pen.flags &= std::uint16_t(~flag::AnyUnderline);
        static const std::uint16_t kinds[6] = {0, flag::Underline, flag::DoubleUnderline, flag::Undercurl,
                                               flag::DottedUnderline, flag::DashedUnderline};
        if (style < 6) pen.flags |= kinds[style];
        else pen.flags |= flag::Underline;
        break;
      }
      case 7: pen.flags |= flag::Inverse; break;
      case 8: pen.flags |= flag::Hidden; break;
      case 9: pen.flags |= flag::Strikeout; break;
      case 21:
        pen.flags &= std::uint16_t(~flag::AnyUnderline);
        pen.flags |= flag::DoubleUnderline;
        break;
      // Bold and dim share one off code, so both are cleared.
      case 22: pen.flags &= std::uint16_t(~(flag::Bold | flag::Dim)); break;
      case 23: pen.flags &= std::uint16_t(~flag::Italic); break;
      case 24: pen.flags &= std::uint16_t(~flag::AnyUnderline); break;
      case 27: pen.flags &= std::uint16_t(~flag::Inverse); break;
      case 28: pen.flags &= std::uint16_t(~flag::Hidden); break;
      case 29: pen.flags &= std::uint16_t(~flag::Strikeout); break;
      case 39: pen.fg = kDefaultFg; break;
      case 49: pen.bg = kDefaultBg; break;
      case 59: pen.has_underline_color = false; break;
      case 38: case 48: case 58: {
        Color c;
        bool ok;
        next = extended_color(p, i, end_sub, c, ok);
        if (ok) {
          if (v == 38) pen.fg = c;
          else if (v == 48) pen.bg = c;
          else { pen.has_underline_color = true; pen.underline_color = c; }
        }
        break;
      }
      default:
        // Bright colours follow the eight normal ones: 31 gives colour 1 and 91 gives colour 9.
        if (v >= 30 && v <= 37) pen.fg = Color::named(v - 30);
        else if (v >= 40 && v <= 47) pen.bg = Color::named(v - 40);
        else if (v >= 90 && v <= 97) pen.fg = Color::named(v - 90 + 8);
        else if (v >= 100 && v <= 107) pen.bg = Color::named(v - 100 + 8);
        break;
    }
    // Guarantees that the loop moves on by at least one parameter.
    i = std::max(next, i + 1);
  }
}

void Terminal::csi_dispatch(const Params& p, const Intermediates& in, std::uint8_t final) {
  // Colours and styles, most of the sequences in program output, go
  // straight to their handler.
  if (final == 'm' && p.prefix == 0 && in.n == 0 && !in.overflow) {
    sgr(p);
    return;
  }
  csi_other(p, in, final);
}

void Terminal::csi_other(const Params& p, const Intermediates& in, std::uint8_t final) {
  if (in.overflow) return;
  Cursor& c = cur();
  // Counts and positions that are missing or 0 are read as 1.
  auto n1 = [&](int i) { return int(std::max<std::uint32_t>(p.get(i, 1), 1)); };
  if (p.prefix == 0 && in.n == 0) {
    switch (final) {
      case '@': insert_chars(n1(0)); return;
      case 'A': {
        // The margin stops the cursor only if it starts at or below it: with top_ 5, going up 10
        // from row 7 ends at 5, but from row 3 it ends at 0.
        int lim = c.row >= top_ ? top_ : 0;
        c.row = std::max(c.row - n1(0), lim);
        c.wrap_pending = false;
        return;
      }
      case 'B': case 'e': {
        int lim = c.row <= bottom_ ? bottom_ : rows_ - 1;
        c.row = std::min(c.row + n1(0), lim);
        c.wrap_pending = false;
        return;
      }
      case 'C': case 'a': c.col = std::min(c.col + n1(0), cols_ - 1); c.wrap_pending = false; return;
      case 'D': c.col = std::max(c.col - n1(0), 0); c.wrap_pending = false; return;
      case 'E': {
        int lim = c.row <= bottom_ ? bottom_ : rows_ - 1;
        c.row = std::min(c.row + n1(0), lim);
        carriage_return();
        return;
      }
      case 'F': {
        int lim = c.row >= top_ ? top_ : 0;
        c.row = std::max(c.row - n1(0), lim);
        carriage_return();
        return;
      }
      case 'G': case '`': c.col = std::clamp(n1(0) - 1, 0, cols_ - 1); c.wrap_pending = false; return;
      case 'H': case 'f': move_to_relative(n1(0) - 1, n1(1) - 1); return;
      case 'I': tab(n1(0)); return;
      case 'J': erase_display(p.raw(0)); return;
      case 'K': erase_line(p.raw(0)); return;
      case 'L': insert_lines(n1(0)); return;
      case 'M': delete_lines(n1(0)); return;
      case 'P': delete_chars(n1(0)); return;
      case 'S': active_->scroll_up(top_, bottom_, std::min(n1(0), rows_), blank()); return;
      case 'T':
        // With more parameters this is another xterm sequence, mouse highlight tracking, and must
        // not scroll.
        if (p.n <= 1) active_->scroll_down(top_, bottom_, std::min(n1(0), rows_), blank());
        return;
      case 'X': {
        int n = n1(0);
        c.wrap_pending = false;
        // The count is cut to the width before it is added to the column, so a huge value can't
        // overflow the sum.
        clear_cells(active_->line_keeping_text(c.row), c.col, c.col + std::min(n, cols_));
        return;
      }
      case 'Z': back_tab(n1(0)); return;
      case 'b': {
        if (!have_last_char_) return;
        // Repeats are limited to one screenful of characters, which bounds the work a single
        // sequence can cause.
        int n = std::min(n1(0), cols_ * rows_);
        char32_t ch = last_char_;
        for (int i = 0; i < n; ++i) print(ch);
        return;
      }
      case 'c': if (p.raw(0) == 0) reply("\x1b[?62;22c"); return;
      case 'd': {
        int row = n1(0) - 1;
        if (modes_.origin) c.row = std::clamp(row + top_, top_, bottom_);
        else c.row = std::clamp(row, 0, rows_ - 1);
        c.wrap_pending = false;
        return;
      }
      case 'g':
        if (p.raw(0) == 0) tabs_[std::size_t(c.col)] = false;
        else if (p.raw(0) == 3) std::fill(tabs_.begin(), tabs_.end(), false);
        return;
      case 'h': set_mode(p, true); return;
      case 'l': set_mode(p, false); return;
      case 'm': sgr(p); return;
      case 'n':
        if (p.raw(0) == 5) reply("\x1b[0n");
        else if (p.raw(0) == 6) {
          // In origin mode the reported row counts from the region's top, matching the way
          // move_to_relative reads positions.
          int row = modes_.origin ? c.row - top_ : c.row;
          reply("\x1b[" + num(row + 1) + ";" + num(c.col + 1) + "R");
        }
        return;
      case 'r': {
        int t = n1(0) - 1;
        int b = int(p.get(1, std::uint32_t(rows_))) - 1;
        b = std::min(b, rows_ - 1);
        // A region needs at least two rows; other requests leave the margins and cursor alone.
        // 5;20 sets top_ 4 and bottom_ 19, then homes the cursor.
        if (t < b) {
          top_ = t;
          bottom_ = b;
          move_to_relative(0, 0);
        }
        return;
      }
      case 's': if (p.n == 0) save_cursor(); return;
      case 'u': if (p.n == 0) restore_cursor(); return;
      case 't':
        switch (p.raw(0)) {
          case 18: reply("\x1b[8;" + num(rows_) + ";" + num(cols_) + "t"); break;
          // These sizes are not known to the grid, so the listener is told of the request instead
          // of a reply being sent.
          case 14: case 16: case 19: case 15:
            if (listener_) listener_->other(EventKind::TextAreaSizeRequest);
            break;
          case 22:
            // When the stack is full the oldest title makes room, so the newest ones can still be
            // popped.
            if (title_stack_.size() >= kTitleStackMax) title_stack_.erase(title_stack_.begin());
            title_stack_.push_back(title_);
            break;
          case 23:
            if (!title_stack_.empty()) {
              std::string t = std::move(title_stack_.back());
              title_stack_.pop_back();
              set_title(std::move(t));
            }
            break;
          default: break;
        }
        return;
      default: return;
    }
  }
  if (p.prefix == '?' && in.n == 0) {
    switch (final) {
      // One sequence may list several modes; they are applied in the order given.
      case 'h': for (int i = 0; i < p.n; ++i) set_private_mode(p.v[i], true); return;
      case 'l': for (int i = 0; i < p.n; ++i) set_private_mode(p.v[i], false); return;
      case 'J': erase_display(p.raw(0)); return;
      case 'K': erase_line(p.raw(0)); return;
      case 'n':
        if (p.raw(0) == 6) {
          int row = modes_.origin ? c.row - top_ : c.row;
          reply("\x1b[?" + num(row + 1) + ";" + num(c.col + 1) + "R");
        }
        return;
      default: return;
    }
  }
  if (p.prefix == '>' && in.n == 0 && final == 'c') {
    if (p.raw(0) == 0) reply("\x1b[>1;10;0c");
    return;
  }
  if (in.n == 1 && in.c[0] == '$' && final == 'p') {
    if (p.prefix == '?') report_mode(p.raw(0), true);
    else if (p.prefix == 0) report_mode(p.raw(0), false);
    return;
  }
  if (p.prefix == 0 && in.n == 1 && in.c[0] == '!' && final == 'p') {
    soft_reset();
    return;
  }
}

void Terminal::osc_dispatch(std::string_view body) {
  std::size_t semi = body.find(';');
  std::string_view code = body.substr(0, semi);
  // Only the first semicolon splits, so a title may contain more of them.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
  if (code == "0" || code == "2") {
    if (semi != std::string_view::npos) set_title(std::string(rest));
    return;
  }
  if (code == "8") {
    std::size_t s2 = rest.find(';');
    if (s2 == std::string_view::npos) return;
    // What stands between the two semicolons is ignored, and the target may hold semicolons
    // itself. An empty target ends the link.
    std::string uri(rest.substr(s2 + 1));
    Pen& pen = cur().pen;
    if (uri.empty() || uri.size() > kLinkMax) {
      pen.link = 0;
      return;
    }
    auto it = link_ids_.find(uri);
    if (it != link_ids_.end()) {
      pen.link = it->second;
    } else if (links_.size() < kLinksMax && link_bytes_ + uri.size() <= kLinkBytesMax) {
      // The table only grows, so it is bounded in entries and in bytes.
      link_bytes_ += uri.size();
      links_.push_back(uri);
      // Taken after the push, so the first link gets id 1 and 0 stays free for no link. A target
      // seen before reuses its id.
      pen.link = std::uint16_t(links_.size());
      link_ids_.emplace(std::move(uri), pen.link);
    } else {
      // With the table full, following text is printed without a link instead of keeping the
      // previous one.
      pen.link = 0;
    }
    return;
  }
  if (code == "52") {
    std::size_t s2 = rest.find(';');
    std::string_view data = s2 == std::string_view::npos ? std::string_view{} : rest.substr(s2 + 1);
    // The listener learns only whether a load or a store was asked for; the data is not passed on.
    if (listener_) listener_->other(data == "?" ? EventKind::ClipboardLoad : EventKind::ClipboardStore);
    return;
  }
  if (code == "4" || code == "10" || code == "11" || code == "12") {
    if (rest.find('?') != std::string_view::npos && listener_) listener_->other(EventKind::ColorRequest);
    return;
  }
  if (code == "22") {
    if (listener_) listener_->other(EventKind::MouseCursorChange);
    return;
  }
}

void Terminal::resize(int cols, int rows) {
  cols = std::clamp(cols, kMinCols, kMaxCols);
  rows = std::clamp(rows, kMinRows, kMaxRows);
  if (cols == cols_ && rows == rows_) return;
  // The main screen rewraps its lines, while the alternate one is cut or padded.
  main_.resize_reflow(cols, rows);
  alt_.resize_truncate(cols, rows);
  cols_ = cols;
  rows_ = rows;
  // Old margins may not fit the new size, so the region becomes the full screen.
  top_ = 0;
  bottom_ = rows_ - 1;
  std::vector<bool> old = std::move(tabs_);
  reset_tabs();
  // Custom stops survive in the columns both widths share, and new columns get the default ones:
  // going from 80 to 100 adds stops at 80, 88 and 96.
  for (std::size_t i = 0; i < old.size() && i < tabs_.size(); ++i) tabs_[i] = old[i];
}

}  // namespace rez::vt
