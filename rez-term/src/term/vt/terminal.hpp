#pragma once
// The emulator: two screens, modes, tab stops, the title stack and the
// escape-sequence parser that applies output to them. Events that leave the
// emulator (titles, bytes to write back, the rest) go to a Listener.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "term/vt/cell.hpp"
#include "term/vt/parser.hpp"
#include "term/vt/screen.hpp"

namespace rez::vt {

enum class EventKind : std::uint8_t {
  Bell, ClipboardStore, ClipboardLoad, ColorRequest, TextAreaSizeRequest, CursorBlinkChange,
  MouseCursorChange
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void title_set(std::string_view title) = 0;
  virtual void title_reset() = 0;
  // Bytes the program is to receive (answers to its queries).
  virtual void write_back(std::string_view bytes) = 0;
  virtual void other(EventKind kind) {}
};

struct Modes {
  bool app_cursor = false;        // DECCKM (1)
  bool app_keypad = false;        // DECKPAM
  bool bracketed_paste = false;   // 2004
  bool mouse_click = false;       // 1000
  bool mouse_drag = false;        // 1002
  bool mouse_motion = false;      // 1003
  bool utf8_mouse = false;        // 1005
  bool sgr_mouse = false;         // 1006
  bool focus_events = false;      // 1004
  bool origin = false;            // DECOM (6)
  bool insert = false;            // IRM (4)
  bool newline = false;           // LNM (20)
  bool autowrap = true;           // DECAWM (7)
  bool cursor_visible = true;     // DECTCEM (25)
  bool synchronized = false;      // 2026
  bool alt_screen = false;
  bool operator==(const Modes&) const = default;
};

class Terminal {
 public:
  Terminal(int cols, int rows, std::size_t scrollback, Listener* listener);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void feed(const std::uint8_t* bytes, std::size_t n) { parser_.feed(*this, bytes, n); }
  void feed(std::string_view s) { feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  // Ends a synchronized update: output is always applied as it comes, so
  // this only clears the mode.
  void end_synchronized_update() { modes_.synchronized = false; }
  void resize(int cols, int rows);

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  bool alt_active() const { return modes_.alt_screen; }
  const Screen& active() const { return *active_; }
  const Screen& main_screen() const { return main_; }
  const Screen& alt_screen() const { return alt_; }
  const Modes& modes() const { return modes_; }
  int scroll_top() const { return top_; }
  int scroll_bottom() const { return bottom_; }
  // The hyperlink target of a link id (empty for 0 or unknown).
  std::string_view link_uri(std::uint16_t id) const;

  // Parser callbacks.
  void print_ascii(const std::uint8_t* s, std::size_t n);
  void print(char32_t c);
  void execute(std::uint8_t c);
  void esc_dispatch(const Intermediates& in, std::uint8_t final);
  void csi_dispatch(const Params& p, const Intermediates& in, std::uint8_t final);
  void osc_dispatch(std::string_view body);

 private:
  Cursor& cur() { return active_->cursor; }
  Cell blank() const;
  Cell pen_cell() const;
  void put_cell(Row& r, int col, const Cell& c);
  void apply_pen_extra(Row& r, int col);
  void fix_wide_at(Row& r, int col);
  void clear_cells(Row& r, int from, int to);
  void wrap_line();
  void linefeed();
  void reverse_index();
  void carriage_return();
  void move_to(int row, int col);
  void move_to_relative(int row, int col);
  void set_mode(const Params& p, bool on);
  void set_private_mode(std::uint32_t m, bool on);
  void switch_screen(bool alt, bool clear_alt, bool save_restore);
  void sgr(const Params& p);
  // Every control sequence but SGR.
  [[gnu::noinline]] void csi_other(const Params& p, const Intermediates& in, std::uint8_t final);
  void erase_display(std::uint32_t mode);
  void erase_line(std::uint32_t mode);
  Row* row_for_char_edit(int& n);
  void insert_chars(int n);
  void delete_chars(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void tab(int n);
  void back_tab(int n);
  void reset_tabs();
  void save_cursor();
  void restore_cursor();
  void full_reset();
  void soft_reset();
  void report_mode(std::uint32_t m, bool priv);
  void reply(std::string_view s) { if (listener_) listener_->write_back(s); }
  void set_title(std::string title);
  char32_t map_charset(std::uint8_t b) const;

  int cols_;
  int rows_;
  Screen main_;
  Screen alt_;
  Screen* active_;
  Modes modes_;
  int top_ = 0;
  int bottom_;
  std::vector<bool> tabs_;
  char32_t last_char_ = 0;
  bool have_last_char_ = false;
  std::string title_;
  std::vector<std::string> title_stack_;
  std::vector<std::string> links_;
  std::size_t link_bytes_ = 0;
  std::unordered_map<std::string, std::uint16_t> link_ids_;
  Listener* listener_;
  Parser<Terminal> parser_;
};

}  // namespace rez::vt
