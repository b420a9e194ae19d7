/*
 * Feeds escape sequences to in-memory terminals and checks what the snapshot functions read back
 * from them. The repaint tests search for fragments, because the output also carries cursor and
 * mode sequences; the transcript and JSON tests compare whole strings. Most repaint cases go
 * through render(), which builds a new terminal on each call, so no pen, mode or history carries
 * over between them.
 */
#include <gtest/gtest.h>

#include "term/snapshot/info_json.hpp"
#include "base/json/write.hpp"

namespace rez::snapshot {
namespace {

std::string render(const std::string& input, int cols = 20, int rows = 4, std::uint64_t history = 100,
                   std::optional<std::string> title = std::nullopt) {
  vt::Terminal t(cols, rows, 1000, nullptr);
  t.feed(input);
  return render_ansi(t, title, history).bytes;
}

TEST(Repaint, SgrRunsFollowThePen) {
  // A styled run opens with SGR 0 and then gives its full pen, so it does not depend on the run
  // before it. Attributes come in a fixed order, not the input's: 2;3;7;8;9;4:5 is written as
  // 2;3;4:5;7;8;9. Spaces with a background colour count as content and are kept.
  struct Case { std::string input; std::string want; } cases[] = {
      {"plain text", "\x1b[1;1Hplain text\x1b[2;1H\x1b[3;1H\x1b[4;1H"},
      {"\x1b[1;31mred\x1b[0m ok", "\x1b[1;1H\x1b[0;1;31mred\x1b[0m ok\x1b[2;1H"},
      {"a\x1b[41m  ", "\x1b[1;1Ha\x1b[0;41m  \x1b[0m\x1b[2;1H"},
      {"\x1b[4;4:3;38;5;196;48;2;10;20;30mx", "\x1b[1;1H\x1b[0;4:3;38;5;196;48;2;10;20;30mx\x1b[0m"},
      {"\x1b[91;4:2;58:2::1:2:3mx", "\x1b[1;1H\x1b[0;4:2;91;58;2;1;2;3mx\x1b[0m"},
      {"\x1b[2;3;7;8;9;4:5mx", "\x1b[1;1H\x1b[0;2;3;4:5;7;8;9mx\x1b[0m"},
      {"\u4e2d|", "\x1b[1;1H\u4e2d|"},
  };
  for (auto& c : cases) EXPECT_NE(render(c.input).find(c.want), std::string::npos) << c.input;
  // A default screen has no SGR at all before the cursor's own pen.
  std::string plain = render("hello");
  EXPECT_EQ(plain.find("\x1b[0;"), std::string::npos);
}

TEST(Repaint, HistoryIsPushedIntoScrollback) {
  std::string r = render("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", 10, 4, 100);
  // The literal is split because c is a hex digit and would otherwise be read as part of the \x1b
  // escape.
  EXPECT_EQ(r.substr(0, 2), "\x1b" "c");
  // Seven lines on four rows leave 1, 2 and 3 in history. They are printed first, then three line
  // feeds on the bottom row scroll them off before the clear, which would otherwise erase them.
  std::size_t a = r.find("1\r\n2\r\n3\r\n\x1b[4;1H\n\n\n\x1b[H\x1b[2J\x1b[1;1H4");
  EXPECT_NE(a, std::string::npos) << r;
  std::string none = render("1\r\n2\r\n3\r\n4\r\n5", 10, 4, 0);
  EXPECT_EQ(none.find("\x1b[2J"), std::string::npos);
}

TEST(Repaint, CursorSavedCursorTitleAndModes) {
  // Pending wrap in the last column prints the last cell again.
  std::string r = render("\x1b[1;20Hx", 20, 4);
  // A cursor move cannot set a pending wrap; only printing in the last column does.
  EXPECT_NE(r.find("\x1b[1;20H\x1b[1;20H\x1b[0mx\x1b[0m"), std::string::npos) << r;
  r = render("\x1b[1;20H", 20, 4);
  // Equal first and last positions mean the sequence does not occur twice.
  EXPECT_EQ(r.find("\x1b[1;20H\x1b[0m") + 0, r.rfind("\x1b[1;20H\x1b[0m")) << "no pending wrap, no reprint";
  EXPECT_EQ(r.find("\x1b" "7"), std::string::npos) << "a saved cursor at the origin is not written";
  r = render("\x1b[2;3H\x1b[1m\x1b" "7\x1b[0m\x1b[H", 20, 4);
  // The saved cursor goes first, since writing it moves the live cursor and changes the pen.
  EXPECT_NE(r.find("\x1b[2;3H\x1b[0;1m\x1b" "7\x1b[1;1H\x1b[0m"), std::string::npos) << r;
  r = render("\x1b[?2004h\x1b[?1h\x1b[?1006h\x1b=\x1b[4h\x1b[?7l\x1b[?25l", 20, 4, 0, std::string("a\x07" "b\x1b" "c"));
  // Control characters are dropped from the title; the BEL inside it would end the OSC string
  // early.
  EXPECT_NE(r.find("\x1b]2;abc\x07"), std::string::npos);
  // Modes come last, since insert mode or disabled wrap could disturb the painting.
  EXPECT_TRUE(r.ends_with("\x1b[?1h\x1b[?1006h\x1b[?2004h\x1b=\x1b[4h\x1b[?7l\x1b[?25l")) << r;
}

TEST(Repaint, AlternateScreenComesAfterTheMainScreen) {
  vt::Terminal t(10, 3, 100, nullptr);
  t.feed("main\r\n\x1b[?1049h\x1b[2;2Halt");
  std::string r = render_ansi(t, std::nullopt, 10).bytes;
  std::size_t m = r.find("main"), sw = r.find("\x1b[?1049h"), a = r.find("alt");
  ASSERT_NE(sw, std::string::npos);
  EXPECT_LT(m, sw);
  EXPECT_LT(sw, a);
  EXPECT_TRUE(t.alt_active());
  // Columns count from zero: column 2 is index 1, and three characters advance it to 4.
  EXPECT_EQ(t.active().cursor.col, 4);
}

TEST(Transcript, StyledLinesWithoutTrailingBlankRows) {
  vt::Terminal t(5, 4, 100, nullptr);
  EXPECT_EQ(transcript(t, 10).lines, 0u);
  EXPECT_TRUE(transcript(t, 10).bytes.empty());
  t.feed("1\r\n2\r\n3\r\n4\r\n\x1b[31mabcdefg\x1b[0m");
  ScreenTranscript tr = transcript(t, 10);
  // The wrapped line counts once and has no line end at the wrap, though the pen is closed and
  // reopened there.
  EXPECT_EQ(tr.bytes, "1\r\n2\r\n3\r\n4\r\n\x1b[0;31mabcde\x1b[0m\x1b[0;31mfg\x1b[0m\r\n");
  EXPECT_EQ(tr.lines, 5u);
  EXPECT_EQ(tr.cols, 5);
  // A soft-wrapped row of spaces still ends the content: its wrap counts.
  vt::Terminal w(5, 4, 100, nullptr);
  w.feed("ab\r\n      ");
  EXPECT_EQ(transcript(w, 10).bytes, "ab\r\n     ");
}

TEST(Info, SummaryAndJson) {
  vt::Terminal t(80, 24, 2000, nullptr);
  for (int i = 0; i < 1023; ++i) t.feed("x\r\n");
  t.feed("\x1b[?2004h\x1b[?1h");
  GridInfo g = grid_info(t, std::string("T"));
  g.core = "ghostty";
  EXPECT_EQ(g.history_lines, 1000u);
  // 1023 line ends make 1024 rows, 24 of them on screen; 1024 * 80 cells at 24 bytes give 1966080.
  EXPECT_EQ(g.approx_bytes, 1966080u);
  EXPECT_EQ(g.modes, (std::vector<std::string>{"appCursor", "bracketedPaste"}));
  json::Value v = to_json(g);
  const json::Object& o = v.as_object();
  std::vector<std::string> keys;
  for (auto& [k, _] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "cols", "rows", "historyLines", "scrollbackCap", "altScreen",
                                            "cursor", "title", "modes", "bytesFed", "approxBytes"}));
  EXPECT_EQ(*o.find("cursor")->find("row"), json::Value(23u));
  // No title and no mode on: the keys are still there, null and empty.
  vt::Terminal plain(4, 2, 0, nullptr);
  GridInfo none = grid_info(plain, std::nullopt);
  none.core = "alacritty";
  EXPECT_EQ(json::write(to_json(none)),
            R"({"core":"alacritty","cols":4,"rows":2,"historyLines":0,"scrollbackCap":0,"altScreen":false,)"
            R"("cursor":{"row":0,"col":0,"visible":true,"wrapPending":false},"title":null,"modes":[],"bytesFed":0,)"
            R"("approxBytes":192})");
}

}  // namespace
}  // namespace rez::snapshot
