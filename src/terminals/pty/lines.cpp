// Text reads of a terminal's screen.
#include "term/grid/grid.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::pty {

// With join, a row marked wrapped runs on into the next one: "ab" (wrapped), "cd", "ef" gives
// "abcd" and "ef". Without it, each row is its own line.
std::vector<std::string> row_lines(const std::vector<vt::RowText>& rows, bool join) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  if (!join) {
    for (const auto& r : rows) out.push_back(r.text);
    return out;
  }
  std::string pending;
  bool open = false;
  for (const auto& r : rows) {
    pending += r.text;
    open = true;
    if (!r.wrapped) {
      out.push_back(std::move(pending));
      // A moved-from string has unspecified contents, so it is emptied before the next row is
      // appended.
      pending.clear();
      open = false;
    }
  }
  // The last row may itself be wrapped, with nothing after it to end the line; its text still goes
  // out.
  if (open) out.push_back(std::move(pending));
  return out;
}

// Empty when the terminal is unknown or has no screen, since the step below then never runs.
std::optional<ScreenLines> read_lines(std::string_view id, std::uint64_t history, bool join_wrapped) {
  std::vector<vt::RowText> rows;
  std::optional<ScreenLines> out;
  with_grid_raw(id, [&](grid::TerminalGrid& g) {
    auto& core = g.core();
    const auto info = g.info();
    // History goes in ahead of the visible rows under the same lock, so no output can shift rows
    // between the two reads.
    if (history > 0) rows = core.primary_history_rows(history);
    auto visible = core.screen_rows();
    rows.insert(rows.end(), std::make_move_iterator(visible.begin()), std::make_move_iterator(visible.end()));
    ScreenLines s;
    s.cols = info.cols;
    s.rows = info.rows;
    s.alt_screen = info.alt_screen;
    s.cursor_row = info.cursor.row;
    s.cursor_col = info.cursor.col;
    s.cursor_visible = info.cursor.visible;
    s.wrap_pending = info.cursor.wrap_pending;
    out = std::move(s);
  });
  if (out) out->lines = row_lines(rows, join_wrapped);  // joined outside the screen's lock
  return out;
}

// Also false for an unknown terminal or one without a screen.
bool app_cursor_mode(std::string_view id) {
  bool on = false;
  with_grid_raw(id, [&](grid::TerminalGrid& g) {
    for (const auto& m : g.info().modes)
      if (m == "appCursor") on = true;
  });
  return on;
}

}  // namespace rez::pty
