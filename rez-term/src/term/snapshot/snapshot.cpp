/*
 * Turns a terminal's state into a byte stream that redraws it, a transcript of its lines, or a
 * summary of sizes, cursor and modes. The first two share one row writer, which expects the
 * default pen at the start of a row and leaves it so at the end. The redraw depends on its order:
 * reset, title, history, screen, cursor and last the modes, because insert mode or a lack of
 * auto-wrap would spoil the rows drawn after it.
 */
#include "term/snapshot/snapshot.hpp"

#include <algorithm>

#include "term/vt/rowtext.hpp"
#include "term/vt/utf8.hpp"

namespace rez::snapshot {

namespace {

using vt::Cell;
using vt::Color;
using vt::Row;
namespace flag = vt::flag;

// The part of a cell's look that SGR can set. Layout flags such as Wide are masked out when it is
// filled, so they never cause a pen change. A default value equals the pen after a reset.
struct CellPen {
  Color fg = vt::kDefaultFg;
  Color bg = vt::kDefaultBg;
  std::uint16_t flags = 0;
  std::optional<Color> underline;
  bool operator==(const CellPen&) const = default;
};

// The underline colour is kept beside the row, not in the cell, and is looked up only when the
// cell's Extra flag is set.
CellPen pen_of(const Row& r, std::size_t col) {
  const Cell& c = r.cells[col];
  CellPen p{c.fg, c.bg, std::uint16_t(c.flags & flag::Style), std::nullopt};
  if (c.flags & flag::Extra)
    if (const vt::CellExtra* e = r.extra(col); e && e->has_underline_color) p.underline = e->underline_color;
  return p;
}

CellPen pen_of(const vt::Pen& pen) {
  CellPen p{pen.fg, pen.bg, std::uint16_t(pen.flags & flag::Style), std::nullopt};
  if (pen.has_underline_color) p.underline = pen.underline_color;
  return p;
}

void num(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// The base is 38 for the foreground and 48 for the background. Named colours use the short codes:
// 1 as foreground gives 31, 9 as background gives 101. A named value of 16 or more writes nothing,
// which leaves the default colour set by the leading 0 in sgr.
void color(std::string& out, Color c, int base) {
  switch (c.kind()) {
    case Color::Named: {
      std::uint32_t n = c.value();
      if (n < 8) { out += ';'; num(out, n + (base == 38 ? 30 : 40)); }
      else if (n < 16) { out += ';'; num(out, n - 8 + (base == 38 ? 90 : 100)); }
      break;
    }
    case Color::Indexed:
      out += ';'; num(out, std::uint64_t(base)); out += ";5;"; num(out, c.value());
      break;
    case Color::Rgb:
      out += ';'; num(out, std::uint64_t(base)); out += ";2;";
      num(out, c.r()); out += ';'; num(out, c.g()); out += ';'; num(out, c.b());
      break;
  }
}

// Starts with 0, so each sequence states the whole pen and does not depend on the one before. At
// most one underline style is written, the first that is set.
void sgr(std::string& out, const CellPen& p) {
  out += "\x1b[0";
  if (p.flags & flag::Bold) out += ";1";
  if (p.flags & flag::Dim) out += ";2";
  if (p.flags & flag::Italic) out += ";3";
  if (p.flags & flag::Underline) out += ";4";
  else if (p.flags & flag::DoubleUnderline) out += ";4:2";
  else if (p.flags & flag::Undercurl) out += ";4:3";
  else if (p.flags & flag::DottedUnderline) out += ";4:4";
  else if (p.flags & flag::DashedUnderline) out += ";4:5";
  if (p.flags & flag::Inverse) out += ";7";
  if (p.flags & flag::Hidden) out += ";8";
  if (p.flags & flag::Strikeout) out += ";9";
  color(out, p.fg, 38);
  color(out, p.bg, 48);
  if (p.underline) {
    // A named underline colour writes nothing, since code 58 takes only an index or an RGB value.
    if (p.underline->kind() == Color::Indexed) { out += ";58;5;"; num(out, p.underline->value()); }
    else if (p.underline->kind() == Color::Rgb) {
      out += ";58;2;"; num(out, p.underline->r()); out += ';'; num(out, p.underline->g()); out += ';';
      num(out, p.underline->b());
    }
  }
  out += 'm';
}

void cell_text(std::string& out, const Row& r, std::size_t col) { vt::push_cell(out, r, col); }

// Tells whether a cell can be trimmed from the end of a row. A space with a coloured background,
// an underline or a combining mark shows something and must stay; bold or italic alone does not.
bool is_blank(const Row& r, std::size_t col) {
  const Cell& c = r.cells[col];
  if (c.ch != U' ' && c.ch != U'\t') return false;
  if (c.fg != vt::kDefaultFg || c.bg != vt::kDefaultBg) return false;
  constexpr std::uint16_t kMarks = flag::Inverse | flag::AnyUnderline | flag::Strikeout | flag::Spacer |
                                   flag::LeadingSpacer;
  if (c.flags & kMarks) return false;
  if (c.flags & flag::Extra)
    if (const vt::CellExtra* e = r.extra(col); e && !e->zero_width.empty()) return false;
  return true;
}

// A wrapped row is written to its full width, so that the next character wraps by itself in the
// receiving terminal; other rows stop after their last visible cell.
void render_row(std::string& out, const Row& r, std::size_t cols) {
  std::size_t end = r.wrapped ? std::min(cols, r.cells.size()) : row_content_length(r);
  CellPen current;
  const CellPen deflt;
  bool prev_wide = false;
  for (std::size_t i = 0; i < end; ++i) {
    const Cell& c = r.cells[i];
    // The wide character just written already moved the cursor two columns, so its second cell
    // writes nothing.
    if (prev_wide && (c.flags & flag::Spacer)) {
      prev_wide = false;
      continue;
    }
    prev_wide = false;
    CellPen p = pen_of(r, i);
    if (!(p == current)) {
      sgr(out, p);
      current = p;
    }
    if ((c.flags & flag::Wide) && i + 1 < r.cells.size() && (r.cells[i + 1].flags & flag::Spacer)) {
      cell_text(out, r, i);
      prev_wide = true;
    } else if (c.flags & (flag::Wide | flag::Spacer | flag::LeadingSpacer)) {
      // Half of a wide pair without its partner becomes one space, which keeps the columns after
      // it in place.
      out += ' ';
    } else {
      cell_text(out, r, i);
    }
  }
  // The next row is compared against a default pen, so a colour left on here would leak into it.
  if (!(current == deflt)) out += "\x1b[0m";
}

// Takes positions from 0 and writes them from 1: row 3, column 0 gives 4;1. A negative row becomes
// the first.
void position(std::string& out, long row, long col) {
  out += "\x1b[";
  num(out, std::uint64_t(std::max(row, 0L) + 1));
  out += ';';
  num(out, std::uint64_t(col + 1));
  out += 'H';
}

void screen_rows(std::string& out, const vt::Screen& s) {
  for (int y = 0; y < s.rows(); ++y) {
    // No cursor move after a wrapped row: the text has to run over the edge for the receiver to
    // mark the row as wrapped again.
    if (y == 0 || !s.line(y - 1).wrapped) {
      out += "\x1b[";
      num(out, std::uint64_t(y + 1));
      out += ";1H";
    }
    render_row(out, s.line(y), std::size_t(s.cols()));
  }
}

// Prints the newest history rows, scrolls them off the top into the receiver's history, then draws
// the screen over the cleared area.
void main_with_history(std::string& out, const vt::Screen& s, std::uint64_t history_rows) {
  std::uint64_t n = std::min<std::uint64_t>(history_rows, s.history());
  if (n > 0) {
    for (std::uint64_t k = 0; k < n; ++k) {
      const Row& r = s.line(-long(n) + long(k));
      render_row(out, r, std::size_t(s.cols()));
      if (!r.wrapped || k + 1 == n) out += "\r\n";
    }
    out += "\x1b[";
    num(out, std::uint64_t(s.rows()));
    out += ";1H";
    // Pushes out what is still visible. With 3 rows and 5 history rows, printing leaves two on
    // screen and two line feeds remove them; with 1 history row on a tall screen, one is enough,
    // and more would add blank rows to the history.
    out.append(std::min<std::uint64_t>(std::uint64_t(s.rows() - 1), n), '\n');
    out += "\x1b[H\x1b[2J";
  }
  screen_rows(out, s);
}

void cursor_restore(std::string& out, const vt::Screen& s) {
  const vt::Cursor& saved = s.saved;
  // The saved cursor comes first, because ESC 7 stores the current position and pen, and the live
  // cursor must be what remains. A saved cursor at the origin with a default pen needs nothing
  // after the reset.
  if (!(saved.row <= 0 && saved.col == 0 && pen_of(saved.pen) == CellPen{})) {
    position(out, saved.row, saved.col);
    sgr(out, pen_of(saved.pen));
    out += "\x1b" "7";
  }
  const vt::Cursor& c = s.cursor;
  position(out, c.row, c.col);
  // Moving the cursor cannot set a pending wrap, but writing in the last column does, so the
  // character there is written again in its own pen.
  if (c.col + 1 == s.cols() && c.wrap_pending) {
    const Row& r = s.line(std::max(c.row, 0));
    int col = c.col;
    // On the second cell of a wide character, step back to the first, as writing it fills both.
    if ((r.cells[std::size_t(col)].flags & flag::Spacer) && col > 0) --col;
    position(out, c.row, col);
    sgr(out, pen_of(r, std::size_t(col)));
    const Cell& cell = r.cells[std::size_t(col)];
    if (cell.flags & (flag::Spacer | flag::LeadingSpacer) ||
        ((cell.flags & flag::Wide) && !(std::size_t(col) + 1 < r.cells.size() &&
                                        (r.cells[std::size_t(col) + 1].flags & flag::Spacer))))
      out += ' ';
    else
      cell_text(out, r, std::size_t(col));
  }
  // Comes last because rewriting the character above may have changed the pen.
  sgr(out, pen_of(c.pen));
}

// Writes only what differs from a freshly reset terminal: auto-wrap and the visible cursor start
// on, so they are written when off.
void mode_epilogue(std::string& out, const vt::Modes& m) {
  const std::pair<bool, const char*> priv[] = {
      {m.app_cursor, "1"},    {m.mouse_click, "1000"}, {m.mouse_drag, "1002"}, {m.mouse_motion, "1003"},
      {m.focus_events, "1004"}, {m.utf8_mouse, "1005"}, {m.sgr_mouse, "1006"},  {m.bracketed_paste, "2004"}};
  for (auto& [on, n] : priv)
    if (on) { out += "\x1b[?"; out += n; out += 'h'; }
  if (m.app_keypad) out += "\x1b=";
  if (m.insert) out += "\x1b[4h";
  if (m.newline) out += "\x1b[20h";
  if (!m.autowrap) out += "\x1b[?7l";
  if (!m.cursor_visible) out += "\x1b[?25l";
}

// Appends rows as text and returns the number of line ends written. A soft-wrapped run counts as
// one line, even when it runs from the history into the screen.
std::uint64_t transcript_rows(ScreenTranscript& t, const vt::Screen& s, std::uint64_t history_rows, bool history) {
  std::uint64_t lines = 0;
  auto emit = [&](const Row& r) {
    render_row(t.bytes, r, std::size_t(s.cols()));
    if (!r.wrapped) {
      t.bytes += "\r\n";
      ++lines;
    }
  };
  if (history) {
    std::uint64_t n = std::min<std::uint64_t>(history_rows, s.history());
    for (std::uint64_t k = 0; k < n; ++k) emit(s.line(-long(n) + long(k)));
  }
  int k = 0;
  // Leaves k one past the last row with content, so blank rows at the bottom are dropped and those
  // in between are kept.
  for (int y = 0; y < s.rows(); ++y)
    if (row_content_length(s.line(y)) > 0) k = y + 1;
  for (int y = 0; y < k; ++y) emit(s.line(y));
  return lines;
}

}  // namespace

// Gives the index just past the last visible cell, or 0 for a blank row: ab followed by plain
// spaces gives 2.
std::size_t row_content_length(const vt::Row& row) {
  // The soft-wrap mark sits on the last cell, which is then never blank.
  if (row.wrapped) return row.cells.size();
  for (std::size_t i = row.cells.size(); i > 0; --i)
    if (!is_blank(row, i - 1)) return i;
  return 0;
}

ScreenSnapshot render_ansi(const vt::Terminal& t, const std::optional<std::string>& title, std::uint64_t history_rows) {
  ScreenSnapshot snap;
  snap.bytes.reserve(16384);
  std::string& out = snap.bytes;
  // A full reset first, so that the rest can assume default pen, modes and margins.
  out += "\x1b" "c";
  if (title) {
    out += "\x1b]2;";
    for (std::size_t i = 0; i < title->size();) {
      char32_t c;
      std::size_t bad;
      std::size_t n = vt::decode_utf8(*title, i, c, bad);
      // Malformed bytes are skipped and control characters dropped, since a BEL or ESC inside the
      // title would end the sequence early.
      if (!n) { i += bad; continue; }
      if (!vt::is_control_char(c)) out.append(*title, i, n);
      i += n;
    }
    out += '\x07';
  }
  const vt::Modes& m = t.modes();
  main_with_history(out, t.main_screen(), history_rows);
  if (!t.alt_active()) {
    // Setting origin mode moves the cursor home, so it has to precede the cursor position.
    if (m.origin) out += "\x1b[?6h";
    cursor_restore(out, t.main_screen());
  } else {
    // The main cursor is set before the switch, because mode 1049 saves it on entry for the return
    // to the main screen.
    cursor_restore(out, t.main_screen());
    out += "\x1b[?1049h";
    screen_rows(out, t.alt_screen());
    if (m.origin) out += "\x1b[?6h";
    cursor_restore(out, t.alt_screen());
  }
  mode_epilogue(out, m);
  return snap;
}

ScreenTranscript transcript(const vt::Terminal& t, std::uint64_t history_rows) {
  ScreenTranscript tr;
  tr.bytes.reserve(8192);
  tr.lines = transcript_rows(tr, t.main_screen(), history_rows, true);
  // The alternate screen follows the main one and has no history to add.
  if (t.alt_active()) tr.lines += transcript_rows(tr, t.alt_screen(), 0, false);
  if (tr.lines == 0) tr.bytes.clear();
  tr.cols = std::uint16_t(t.cols());
  tr.rows = std::uint16_t(t.rows());
  tr.alt_screen = t.alt_active();
  return tr;
}

// Describes the active screen. The core, scrollback cap and bytes fed are not set here.
GridInfo grid_info(const vt::Terminal& t, const std::optional<std::string>& title) {
  GridInfo g;
  const vt::Screen& s = t.active();
  g.cols = std::uint16_t(t.cols());
  g.rows = std::uint16_t(t.rows());
  g.history_lines = t.alt_active() ? 0 : s.history();
  g.alt_screen = t.alt_active();
  // Clamped before the cast, as a negative row would turn into a huge unsigned number.
  g.cursor.row = std::uint64_t(std::max(s.cursor.row, 0));
  g.cursor.col = std::uint64_t(std::max(s.cursor.col, 0));
  g.cursor.visible = t.modes().cursor_visible;
  // Without auto-wrap the next character does not wrap: nothing is pending.
  g.cursor.wrap_pending = s.cursor.wrap_pending && t.modes().autowrap;
  g.title = title;
  const vt::Modes& m = t.modes();
  const std::pair<bool, const char*> names[] = {
      {m.app_cursor, "appCursor"},     {m.app_keypad, "appKeypad"},   {m.bracketed_paste, "bracketedPaste"},
      {m.mouse_click, "mouseClick"},   {m.mouse_drag, "mouseDrag"},   {m.mouse_motion, "mouseMotion"},
      {m.sgr_mouse, "sgrMouse"},       {m.focus_events, "focusEvents"}, {m.origin, "originMode"},
      {m.insert, "insertMode"}};
  for (auto& [on, name] : names)
    if (on) g.modes.emplace_back(name);
  // An estimate from the cell count: 80 columns with 1,000 history and 24 screen rows give 80 x
  // 1,024 x 24 = 1,966,080.
  g.approx_bytes = std::uint64_t(g.cols) * (g.history_lines + g.rows) * 24;
  return g;
}

}  // namespace rez::snapshot
