#include <gtest/gtest.h>

#include <random>
#include <string>

#include "term/vt/rowtext.hpp"
#include "term/vt/terminal.hpp"
#include "term/vt/width.hpp"

namespace rez::vt {
namespace {

struct Recorder : Listener {
  std::string title;
  bool has_title = false;
  std::string replies;
  void title_set(std::string_view t) override { title = t; has_title = true; }
  void title_reset() override { title.clear(); has_title = false; }
  void write_back(std::string_view b) override { replies += b; }
};

std::string text_vt(const Terminal& t, long y) { return row_text(t.active().line(y), std::uint16_t(t.cols())).text; }

TEST(Width, TableMatchesCurrentTerminals) {
  struct Case { char32_t c; int w; } cases[] = {
      {U'a', 1}, {U'\u00e9', 1}, {U'\u0301', 0}, {U'\u200b', 0}, {U'\u4e2d', 2}, {U'\uff21', 2},
      {U'\U0001F600', 2}, {U'\u2500', 1}, {U'\u1160', 0}, {U'\uac00', 2}, {U'\ufe0f', 0}};
  for (auto& c : cases) EXPECT_EQ(char_width(c.c), c.w) << std::hex << unsigned(c.c);
}

TEST(Terminal, ScrollRegionsInsertDeleteAndLineDrawing) {
  Recorder rec;
  Terminal t(10, 5, 100, &rec);
  // Region rows 2..4; a line feed at its bottom scrolls only the region.
  t.feed("top\r\n\x1b[2;4r\x1b[2;1Ha\r\nb\r\nc\r\nd");
  EXPECT_EQ(text_vt(t, 0), "top");
  EXPECT_EQ(text_vt(t, 1), "b");
  EXPECT_EQ(text_vt(t, 2), "c");
  EXPECT_EQ(text_vt(t, 3), "d");
  EXPECT_EQ(t.main_screen().history(), 0u) << "a partial region keeps no history";
  // Insert mode shifts the rest of the row; DCH and ICH move cells.
  t.feed("\x1b[r\x1b[5;1Hworld\x1b[5;1H\x1b[4hhi \x1b[4l");
  EXPECT_EQ(text_vt(t, 4), "hi world");
  t.feed("\x1b[5;1H\x1b[3P");
  EXPECT_EQ(text_vt(t, 4), "world");
  // DEC line drawing through G0 and through SO/SI with G1.
  t.feed("\x1b[1;1H\x1b(0lqk\x1b(B \x1b)0\x0exj\x0fx");
  EXPECT_EQ(text_vt(t, 0), "\u250c\u2500\u2510 \u2502\u2518x");
  // Origin mode: CUP is relative to the region and CPR reports relative rows.
  t.feed("\x1b[3;5r\x1b[?6h\x1b[2;2H\x1b[6n");
  EXPECT_EQ(rec.replies, "\x1b[2;2R");
  EXPECT_EQ(t.active().cursor.row, 3);
}

TEST(Terminal, SgrWithColonSubParametersAndTabs) {
  Terminal t(40, 3, 0, nullptr);
  t.feed("\x1b[1;38:2::10:20:30;48;5;196;4:3;58:5:9mX\x1b[0m\tY");
  const Row& r = t.active().line(0);
  EXPECT_EQ(r.cells[0].fg, Color::rgb(10, 20, 30));
  EXPECT_EQ(r.cells[0].bg, Color::indexed(196));
  EXPECT_EQ(r.cells[0].flags & flag::Style, flag::Bold | flag::Undercurl);
  ASSERT_NE(r.extra(0), nullptr);
  EXPECT_EQ(r.extra(0)->underline_color, Color::indexed(9));
  EXPECT_EQ(r.cells[8].ch, U'Y');
  EXPECT_EQ(r.cells[8].fg, kDefaultFg);
  // A trailing separator leaves an empty last parameter, which resets: in
  // one piece and a byte at a time alike.
  for (bool bytewise : {false, true}) {
    Terminal u(10, 2, 0, nullptr);
    const std::string in = "\x1b[1;31;mZ";
    if (bytewise)
      for (char c : in) u.feed(std::string_view(&c, 1));
    else
      u.feed(in);
    const Cell& z = u.active().line(0).cells[0];
    EXPECT_EQ(z.ch, U'Z');
    EXPECT_EQ(z.fg, kDefaultFg) << bytewise;
    EXPECT_EQ(z.flags & flag::Style, 0) << bytewise;
  }
}

// Parameters past the 32nd and oversized or too many hyperlink targets are
// dropped; they never spill into what is kept.
TEST(Terminal, ParametersAndLinksAreBounded) {
  Terminal t(40, 3, 0, nullptr);
  std::string many = "\x1b[";
  for (int i = 0; i < 31; ++i) many += "0;";
  t.feed(many + "1;31mX");  // the 32nd parameter is 1, the 33rd is dropped
  const Row& r = t.active().line(0);
  EXPECT_EQ(r.cells[0].flags & flag::Style, flag::Bold);
  EXPECT_EQ(r.cells[0].fg, kDefaultFg);

  t.feed("\x1b]8;;https://a.test/\x07" "a\x1b]8;;" + std::string(2049, 'u') + "\x07" "b\x1b]8;;\x07" "c");
  EXPECT_EQ(t.link_uri(r.cells[1].link), "https://a.test/");
  EXPECT_EQ(r.cells[2].link, 0) << "a target over 2,048 bytes is no link";
  EXPECT_EQ(r.cells[3].link, 0);
  // Distinct targets stop being recorded once they hold 1 MiB.
  std::string stream;
  for (int i = 0; i < 600; ++i) stream += "\x1b]8;;" + std::to_string(i) + std::string(2000, 'v') + "\x07" "x\r";
  t.feed(stream);
  EXPECT_EQ(t.active().line(0).cells[0].link, 0);
  t.feed("\x1b]8;;https://a.test/\x07" "y\r");
  EXPECT_EQ(t.link_uri(t.active().line(0).cells[0].link), "https://a.test/") << "a known target is still found";
}

TEST(Terminal, ReflowOnWidthChangeKeepsLinesAndCursor) {
  Terminal t(10, 4, 100, nullptr);
  t.feed("0123456789abcde\r\nxy");
  EXPECT_TRUE(t.active().line(0).wrapped);
  t.resize(20, 4);
  EXPECT_EQ(text_vt(t, 0), "0123456789abcde");
  EXPECT_FALSE(t.active().line(0).wrapped);
  EXPECT_EQ(text_vt(t, 1), "xy");
  EXPECT_EQ(t.active().cursor.row, 1);
  EXPECT_EQ(t.active().cursor.col, 2);
  t.resize(5, 4);
  EXPECT_EQ(text_vt(t, 0), "01234");
  EXPECT_EQ(text_vt(t, 2), "abcde");
  EXPECT_EQ(text_vt(t, 3), "xy");
  EXPECT_EQ(t.active().cursor.row, 3);
  t.resize(5, 2);
  EXPECT_EQ(t.main_screen().history(), 2u);
  EXPECT_EQ(text_vt(t, 1), "xy");
  // A wide character never splits across rows.
  Terminal w(4, 3, 10, nullptr);
  w.feed("ab\u4e2d\u4e2d");
  w.resize(3, 3);
  EXPECT_EQ(text_vt(w, 0), "ab ") << "the placeholder before a wrapped wide character";
  EXPECT_EQ(text_vt(w, 1), "\u4e2d ");
  EXPECT_EQ(text_vt(w, 2), "\u4e2d");
}

TEST(RowText, CellsBecomeText) {
  Row r;
  r.cells.assign(8, Cell{});
  r.cells[0].ch = U'a';
  r.cells[1].ch = U'b';
  r.cells[2].ch = U'\u4e2d';
  r.cells[2].flags = flag::Wide;
  r.cells[3].flags = flag::Spacer;
  r.cells[4].ch = U'\t';
  r.cells[5].ch = U'e';
  r.extra_mut(5).zero_width = U"\u0301\u0007";
  r.cells[6].ch = U'\u009b';
  r.cells[7].flags = flag::Wide;  // wide character without its spacer
  ScrollbackRow m = row_text_mapped(r, 8);
  EXPECT_EQ(m.text, "ab\u4e2d e\u0301");
  EXPECT_EQ(m.columns, (std::vector<std::uint16_t>{0, 1, 2, 4, 5, 5}));
  r.wrapped = true;
  EXPECT_EQ(row_text(r, 8).text, "ab\u4e2d e\u0301  ");
  EXPECT_TRUE(row_text(r, 8).wrapped);
}

TEST(Parser, EightBitBytesNeverIntroduceSequences) {
  Terminal t(20, 2, 0, nullptr);
  // 0x9B would be CSI and 0x9D OSC in 8-bit mode; here they are invalid UTF-8.
  t.feed("a\x9b" "2Jb\x9d" "0;t\x07" "c\xe4\xb8");
  t.feed("\xad");  // the rest of a character split across feeds
  EXPECT_EQ(text_vt(t, 0), "a\ufffd2Jb\ufffd0;tc\u4e2d");
}

}  // namespace
}  // namespace rez::vt

namespace rez::vt {
namespace {

// Sequences that real programs send, on a 10x4 screen: rows and cursor after.
TEST(Terminal, SequenceTable) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> rows;
    int row, col;
  } cases[] = {
      {"cup and erase to end", "abcdefghij\x1b[1;4H\x1b[K", {"abc", "", "", ""}, 0, 3},
      {"erase to start", "abcdef\x1b[1;3H\x1b[1K", {"   def", "", "", ""}, 0, 2},
      {"erase display below", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", {"aaa", "b", "", ""}, 1, 1},
      {"erase display above", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", {"", "  b", "ccc", ""}, 1, 1},
      {"insert and delete chars", "abcdef\x1b[1;2H\x1b[2@XY\x1b[1;6H\x1b[P", {"aXYbcef", "", "", ""}, 0, 5},
      {"erase chars", "abcdef\x1b[1;2H\x1b[3X", {"a   ef", "", "", ""}, 0, 1},
      {"repeat", "ab\x1b[3b", {"abbbb", "", "", ""}, 0, 5},
      {"insert and delete lines", "1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[L\x1b[4;1H\x1b[M", {"1", "", "2", ""}, 3, 0},
      {"tabs set and cleared", "\tA\x1b[3g\r\x1b[1;3H\x1bH\r\tB", {"  B     A", "", "", ""}, 0, 3},
      {"back tab", "\x1b[1;10H\x1b[ZX", {"        X", "", "", ""}, 0, 9},
      {"next and previous line", "\x1b[1;5H\x1b[2EA\x1b[FB", {"", "B", "A", ""}, 1, 1},
      {"save and restore cursor", "\x1b[2;3H\x1b" "7\x1b[4;1Hz\x1b" "8y", {"", "  y", "", "z"}, 1, 3},
      {"cursor stops at margins", "\x1b[20;20H\x1b[5Ax\x1b[30D\x1b[2Cy", {"  y      x", "", "", ""}, 0, 3},
      {"reverse index scrolls down", "top\x1b[1;1H\x1bMnew", {"new", "top", "", ""}, 0, 3},
      {"vertical position", "\x1b[3dA\x1b[2eB", {"", "", "A", " B"}, 3, 2},
      {"wide char overwritten by half", "\u4e2d\u6587\x1b[1;2Hx", {" x\u6587", "", "", ""}, 0, 2},
      {"wide char at the margin wraps", "123456789\u4e2d", {"123456789 ", "\u4e2d", "", ""}, 1, 2},
      {"autowrap off overwrites the margin", "\x1b[?7l0123456789ABC", {"012345678C", "", "", ""}, 0, 9},
      {"a mark joins the last column with autowrap off", "\x1b[?7l012345678e\u0301",
       {"012345678e\u0301", "", "", ""}, 0, 9},
      {"autowrap back on wraps what was pending", "\x1b[?7l0123456789\x1b[?7hX", {"0123456789", "X", "", ""}, 1, 1},
      {"line feed with newline mode", "\x1b[20hab\ncd", {"ab", "cd", "", ""}, 1, 2},
      {"an unknown erase mode keeps a pending wrap", "0123456789\x1b[6J\x1b[9KX", {"0123456789", "X", "", ""}, 1, 1},
      {"backspace from a pending wrap moves left", "0123456789\x08X", {"01234567X9", "", "", ""}, 0, 9},
      {"alignment pattern", "\x1b#8", {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 0, 0},
      {"soft reset keeps the screen", "ab\x1b[?6h\x1b[!p\x1b[1;1Hc", {"cb", "", "", ""}, 0, 1},
      {"scroll up and down", "1\r\n2\r\n3\r\n4\x1b[S\x1b[2T", {"", "", "2", "3"}, 3, 1},
      {"mode 1049 reset on the main screen restores the cursor", "0123\x1b[2;3H\x1b" "7\x1b[4;1H\x1b[?1049lX",
       {"0123", "  X", "", ""}, 1, 3},
      {"mode 1049 set again clears the alternate screen", "\x1b[?1049hab\x1b[?1049hc", {"  c", "", "", ""}, 0, 3},
      {"full reset", "abc\x1b[?1049h\x1b" "c", {"", "", "", ""}, 0, 0},
  };
  for (auto& c : cases) {
    Terminal t(10, 4, 10, nullptr);
    t.feed(c.input);
    std::vector<std::string> rows;
    for (int y = 0; y < 4; ++y) rows.push_back(text_vt(t, y));
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(t.active().cursor.row, c.row) << c.name;
    EXPECT_EQ(t.active().cursor.col, c.col) << c.name;
  }
}

TEST(Terminal, QueriesGetXtermAnswers) {
  Recorder rec;
  Terminal t(80, 24, 0, &rec);
  struct Case { std::string query, reply; } cases[] = {
      {"\x1b[>c", "\x1b[>1;10;0c"}, {"\x1b[18t", "\x1b[8;24;80t"}, {"\x1b[?2004$p", "\x1b[?2004;2$y"},
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"}, {"\x1b[4$p", "\x1b[4;2$y"}, {"\x1b[?6n", "\x1b[?1;1R"},
      {"\x1b[14t\x1b]11;?\x07\x1b]52;c;?\x07\x1b[?u\x1b[>0q", ""}};
  for (auto& c : cases) {
    rec.replies.clear();
    t.feed(c.query);
    EXPECT_EQ(rec.replies, c.reply) << c.query.substr(1);
  }
  t.feed("\x1b]2;one\x07\x1b[22t\x1b]2;two\x07");
  EXPECT_EQ(rec.title, "two");
  t.feed("\x1b[23t");
  EXPECT_EQ(rec.title, "one");
  t.feed("\x1b" "c");
  EXPECT_FALSE(rec.has_title);
}

}  // namespace
}  // namespace rez::vt

namespace rez::vt {
namespace {

// Deleting lines at the top turns the screen's ring; history that grows
// afterwards must still come out oldest first.
TEST(Screen, HistoryAfterRingTurns) {
  Terminal t(5, 3, 10, nullptr);
  t.feed("a\r\nb\r\nc\x1b[1;1H\x1b[M\x1b[3;1Hd\r\ne\r\nf");
  const Screen& s = t.main_screen();
  std::vector<std::string> all;
  for (std::size_t i = 0; i < s.total_rows(); ++i) all.push_back(row_text(s.stored(i), 5).text);
  EXPECT_EQ(all, (std::vector<std::string>{"b", "c", "d", "e", "f"}));
}

}  // namespace
}  // namespace rez::vt

namespace rez::vt {
namespace {

// A window resized while a full-screen program runs: the main screen is
// rewrapped behind it, the alternate screen is cut, and leaving it shows the
// rewrapped main screen with its cursor.
TEST(Terminal, ResizeOnTheAlternateScreen) {
  Terminal t(10, 3, 2, nullptr);
  t.feed("h1\r\nh2\r\nh3\r\n0123456789abcd\x1b[?1049h\x1b[3;1Hbottom\x1b[1;1Htop-line!!");
  t.resize(5, 2);
  EXPECT_EQ(text_vt(t, 0), "top-l");
  EXPECT_EQ(text_vt(t, 1), "") << "cut at the bottom: the cursor is on the top row";
  t.feed("\x1b[?1049l");
  EXPECT_EQ(text_vt(t, 0), "56789");
  EXPECT_EQ(text_vt(t, 1), "abcd");
  EXPECT_EQ(t.main_screen().history(), 2u) << "history stays within its limit";
  EXPECT_EQ(row_text(t.main_screen().line(-1), 5).text, "01234");
  EXPECT_EQ(t.active().cursor.row, 1);
  EXPECT_EQ(t.active().cursor.col, 4);
}

}  // namespace
}  // namespace rez::vt

namespace rez::vt {
namespace {

// Every wide character on the row is followed by its spacer and every spacer
// follows its wide character: no half of one is left behind.
std::string broken_wide_half(const Row& r) {
  for (std::size_t i = 0; i < r.cells.size(); ++i) {
    bool wide = r.cells[i].flags & flag::Wide, spacer = r.cells[i].flags & flag::Spacer;
    if (wide && (i + 1 == r.cells.size() || !(r.cells[i + 1].flags & flag::Spacer)))
      return "wide character without its spacer at " + std::to_string(i);
    if (spacer && (i == 0 || !(r.cells[i - 1].flags & flag::Wide))) return "stray spacer at " + std::to_string(i);
  }
  return "";
}

// Inserting, deleting and erasing cells over a wide character (ぞ is two
// columns), as xterm does: a character that starts under the cursor moves
// whole; one the cursor or the end of the edited stretch splits is blanked;
// one shifted past the right margin is blanked, never kept in half.
TEST(Terminal, CellEditsAroundWideCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::string row;
    int col;
  } cases[] = {
      {"insert on the first half shifts it whole", "ab\u305e\x1b[3G\x1b[@", "ab \u305e", 2},
      {"insert on the second half blanks it", "ab\u305e\x1b[4G\x1b[@", "ab", 3},
      {"insert keeps a wide character that still fits", "abcdefg\u305e\x1b[1G\x1b[@", " abcdefg\u305e", 0},
      {"insert blanks one pushed over the margin", "abcdefgh\u305e\x1b[1G\x1b[@", " abcdefgh", 0},
      {"insert of two blanks one pushed over the margin", "abcdefg\u305ex\x1b[1G\x1b[2@", "  abcdefg", 0},
      {"insert up to the margin on the second half", "ab\u305e\x1b[4G\x1b[9@", "ab", 3},
      {"insert mode on the first half", "ab\u305e\x1b[3G\x1b[4hX", "abX\u305e", 3},
      {"insert mode on the second half", "ab\u305e\x1b[4G\x1b[4hX", "ab X", 4},
      {"insert mode printing a wide character", "abcdefgh\x1b[1G\x1b[4h\u305e", "\u305e" "abcdefgh", 2},
      {"insert mode pushes a wide character over the margin", "abcdefgh\u305e\x1b[2G\x1b[4hX", "aXbcdefgh", 2},
      {"delete before a wide character moves it whole", "ab\u305e" "cd\x1b[1G\x1b[2P", "\u305e" "cd", 0},
      {"delete ending on the first half blanks the second", "ab\u305e" "cd\x1b[1G\x1b[3P", " cd", 0},
      {"delete on the first half", "ab\u305e" "cd\x1b[3G\x1b[P", "ab cd", 2},
      {"delete on the second half", "ab\u305e" "cd\x1b[4G\x1b[P", "ab cd", 3},
      {"delete of the last column on the second half", "abcdefgh\u305e\x1b[10G\x1b[P", "abcdefgh", 9},
      {"erase on the second half", "ab\u305e" "cd\x1b[4G\x1b[X", "ab  cd", 3},
      {"erase ending on the first half", "ab\u305e" "cd\x1b[2G\x1b[2X", "a   cd", 1},
      {"erase before a wide character keeps it", "ab\u305e" "cd\x1b[1G\x1b[2X", "  \u305e" "cd", 0},
  };
  for (auto& c : cases) {
    Terminal t(10, 3, 0, nullptr);
    t.feed(c.input);
    EXPECT_EQ(text_vt(t, 0), c.row) << c.name;
    EXPECT_EQ(broken_wide_half(t.active().line(0)), "") << c.name;
    EXPECT_EQ(t.active().cursor.col, c.col) << c.name;
  }
}

// A combining mark on a wide character goes when the character is blanked.
TEST(Terminal, BlankedWideCharacterLosesItsMarks) {
  Terminal t(10, 3, 0, nullptr);
  t.feed("ab\u305e\u0301\x1b[4G\x1b[@");
  EXPECT_EQ(text_vt(t, 0), "ab");
  EXPECT_EQ(t.active().line(0).extra(2), nullptr);
}

// The pending wrap after the last column: tabs that cannot move leave it, so
// the next character goes to the next line (xterm); motions that move the
// cursor, and the cursor motions of xterm that end at the margin, end it.
TEST(Terminal, PendingWrapAndTabs) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> rows;
    int row, col;
  } cases[] = {
      {"tab keeps the pending wrap", "abcdefghij\tX", {"abcdefghij", "X", ""}, 1, 1},
      {"forward tabulation keeps it", "abcdefghij\x1b[IX", {"abcdefghij", "X", ""}, 1, 1},
      {"forward tabulation by three keeps it", "abcdefghij\x1b[3IX", {"abcdefghij", "X", ""}, 1, 1},
      {"a tab after a tab keeps it", "abcdefghij\t\tX", {"abcdefghij", "X", ""}, 1, 1},
      {"backward tabulation moves and ends it", "abcdefghij\x1b[ZX", {"abcdefghXj", "", ""}, 0, 9},
      {"tab to the last column then a character", "\x1b[1;10H\tX", {"         X", "", ""}, 0, 9},
      {"tab moves to the next stop", "abc\tX", {"abc     X", "", ""}, 0, 9},
      {"cursor forward at the margin ends it", "abcdefghij\x1b[CX", {"abcdefghiX", "", ""}, 0, 9},
      {"column absolute to the margin ends it", "abcdefghij\x1b[10GX", {"abcdefghiX", "", ""}, 0, 9},
      {"carriage return ends it", "abcdefghij\rX", {"Xbcdefghij", "", ""}, 0, 1},
  };
  for (auto& c : cases) {
    Terminal t(10, 3, 0, nullptr);
    t.feed(c.input);
    std::vector<std::string> rows;
    for (int y = 0; y < 3; ++y) rows.push_back(text_vt(t, y));
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(t.active().cursor.row, c.row) << c.name;
    EXPECT_EQ(t.active().cursor.col, c.col) << c.name;
  }
}

}  // namespace
}  // namespace rez::vt

namespace rez::vt {
namespace {

// Every row's text read from its byte copy equals the text read from its
// cells, after random output that mixes plain runs with everything else
// that writes cells: colours, erases, inserts and deletes, scroll regions,
// wide and combining characters, line drawing, insert mode, autowrap off,
// underline colours, screen alignment, the alternate screen and resizes.
TEST(RowText, TheTextCopyStaysInStepWithTheCells) {
  const char* pieces[] = {
      "hello world ", "x", "0123456789abcdefghij", "\r\n", "\n", "\r", "\b", "\t", "\x1b[31m", "\x1b[0m",
      "\x1b[44m", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[1J", "\x1b[2J", "\x1b[3X", "\x1b[2@", "\x1b[2P",
      "\x1b[L", "\x1b[M", "\x1b[2;5r", "\x1b[r", "\x1b[S", "\x1b[T", "\x1b[3;4H", "\x1b[H", "\x1b[10G", "\x1b[A",
      "\u4e2d\u6587", "e\u0301", "\U0001F600", "\x1b(0lqk\x1b(B", "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h",
      "\x1b[58:5:1m", "\x1b[59m", "\x1b#8", "\x1b[?1049h", "\x1b[?1049l", "\x1bM", "\x1b" "D", "\x1b" "E",
      "\x01", "\x7f", "\x1b[b", "\x1b[3I", "\x1b[Z", "\x1b" "c", "\x1b" "7", "\x1b" "8", "\x1b[?6h", "\x1b[?6l",
      "\x1b[?J", "\x1b[?K", "\x1b[2b", "\x1b" "H", "\x1b[3g", "\xe2\x80\x8d", "\x1b[1;4;2;6$z", "\x1b[8m"};
  std::mt19937 rng(7);
  Terminal t(12, 6, 20, nullptr);
  const auto check = [&](const Screen& s, const char* which, int step) {
    for (std::size_t i = 0; i < s.total_rows(); ++i) {
      const Row& r = s.stored(i);
      if (!r.plain_ok) continue;
      ASSERT_EQ(r.plain.size(), r.cells.size()) << which << " row " << i << " step " << step;
      Row cells_only = r;
      cells_only.plain_ok = false;
      for (std::uint16_t w : {std::uint16_t(s.cols()), std::uint16_t(3)})
        ASSERT_EQ(row_text(r, w), row_text(cells_only, w)) << which << " row " << i << " step " << step;
    }
  };
  int plain_rows = 0;
  for (int step = 0; step < 20000; ++step) {
    if (step % 997 == 996) t.resize(8 + int(rng() % 10), 4 + int(rng() % 4));
    std::string chunk;
    for (int k = 0; k < 4; ++k) chunk += pieces[rng() % std::size(pieces)];
    t.feed(chunk);
    check(t.main_screen(), "main", step);
    check(t.active(), "shown", step);
    for (std::size_t i = 0; i < t.active().total_rows(); ++i) plain_rows += t.active().stored(i).plain_ok;
  }
  EXPECT_GT(plain_rows, 0);  // the copy is used at all
}

}  // namespace
}  // namespace rez::vt
