/*
 * Drives whole grids with escape sequences and compares rows, cursor, titles, replies and counters
 * with expected values. The later tests compare two grids instead: one repainted from the other,
 * or one fed byte by byte against one fed whole. Replies come back only after
 * set_answer_queries(true), so the tests that check them switch it on first.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/clock/clock.hpp"
#include "term/grid/grid.hpp"

namespace rez::grid {
namespace {

// Drops the wrapped flags, for checks that are about the text alone.
std::vector<std::string> texts(const std::vector<RowText>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.text);
  return out;
}

TEST(Grid, CreationClampsSizeAndScrollback) {
  TerminalGrid g = TerminalGrid::create(0, 0, 1000000000);
  EXPECT_EQ(g.core().cols(), 2);
  EXPECT_EQ(g.core().rows(), 2);
  EXPECT_EQ(g.info().scrollback_cap, 100000u);
  EXPECT_EQ(g.info().core, "ghostty");
  TerminalGrid big = TerminalGrid::create(3000, 3000, 0);
  EXPECT_EQ(big.core().cols(), 1024);
  EXPECT_EQ(big.core().rows(), 512);
  // 600 lines on 512 rows scroll the first ones off the top, and with a scrollback of 0 none of
  // them may be kept.
  for (int i = 0; i < 600; ++i) big.feed("line\r\n");
  EXPECT_EQ(big.core().history_lines(), 0u);
}

TEST(Grid, WideCharactersWrapAndPendingWrap) {
  TerminalGrid g = TerminalGrid::create(10, 3, 100);
  // Five characters but six columns, since the wide one takes two; the cursor therefore ends at
  // column 6, counted from 0.
  g.feed("ab\u4e2d" "cd");
  auto rows = g.core().screen_rows();
  EXPECT_EQ(rows[0], (RowText{"ab\u4e2d" "cd", false}));
  EXPECT_EQ(g.info().cursor.col, 6u);

  TerminalGrid z = TerminalGrid::create(10, 3, 100);
  // Twelve digits in ten columns: the first row is full and marked as wrapped, and the last two
  // digits go on in the next.
  z.feed("000000000000");
  rows = z.core().screen_rows();
  EXPECT_EQ(rows[0], (RowText{"0000000000", true}));
  EXPECT_EQ(rows[1], (RowText{"00", false}));

  TerminalGrid x = TerminalGrid::create(10, 3, 100);
  // Exactly ten characters fill the row. The cursor stays on the last column, 9, with the wrap
  // pending, and the row is not marked as wrapped because nothing has followed yet.
  x.feed("XXXXXXXXXX");
  auto info = x.info();
  EXPECT_TRUE(info.cursor.wrap_pending);
  EXPECT_EQ(info.cursor.col, 9u);
  EXPECT_FALSE(x.core().screen_rows()[0].wrapped);
}

TEST(Grid, AlternateScreenLeavesTheMainScreenAlone) {
  TerminalGrid g = TerminalGrid::create(10, 3, 100);
  // Five lines on three rows push h1 and h2 into the history, which is why two history lines are
  // expected below.
  g.feed("h1\r\nh2\r\nm1\r\nm2\r\nm3");
  auto main_rows = g.core().screen_rows();
  auto history = g.core().primary_history_rows(100);
  auto cursor = g.info().cursor;
  // Switches to the alternate screen and moves to row 2, column 2, counted from 1, so one blank
  // stands before the text in the second row.
  g.feed("\x1b[?1049h\x1b[2;2Halt");
  EXPECT_EQ(texts(g.core().screen_rows()), (std::vector<std::string>{"", " alt", ""}));
  EXPECT_TRUE(g.info().alt_screen);
  EXPECT_EQ(g.core().history_lines(), 0u);
  EXPECT_TRUE(g.core().history_rows(100).empty());
  EXPECT_EQ(g.core().primary_history_rows(100), history);
  EXPECT_EQ(g.core().primary_history_lines(), 2u);
  auto alt_rows = g.core().screen_rows();
  EXPECT_EQ(g.core().screen_rows(), alt_rows) << "reading the main screen changed nothing";
  // The history part still comes from the main screen although the rows below it are the alternate
  // screen's.
  EXPECT_EQ(texts(g.rows_with_history(1)), (std::vector<std::string>{"h2", "", " alt", ""}));
  // Leaving the alternate screen must bring back the main rows and the cursor as they were saved
  // above.
  g.feed("\x1b[?1049l");
  EXPECT_EQ(g.core().screen_rows(), main_rows);
  EXPECT_EQ(g.info().cursor, cursor);
  EXPECT_EQ(g.core().history_rows(1), (std::vector<RowText>{{"h2", false}}));
  EXPECT_TRUE(g.core().history_rows(0).empty());
}

TEST(Grid, RowsReadIntoOneBufferEqualTheRowsReadOneByOne) {
  // Lines back to back, a soft-wrapped line and a wide character among
  // them, appended after what the buffer held; on the main screen and with
  // the alternate screen shown.
  TerminalGrid g = TerminalGrid::create(10, 3, 100);
  // Six rows in all on a screen of three, the last one empty: h1, h2 and m1 are history, and the
  // soft-wrapped line fills the two rows after them.
  g.feed("h1\r\nh2\r\nm1\r\nwrapped over\u4e2d two\r\n");
  const auto read = [&](std::uint64_t n) {
    vt::RowTexts buf;
    buf.text = "before";
    // Marks the seed text as a finished line ending at byte 6. The loop below starts at 1 to skip
    // it, so a reader that overwrote the buffer or counted ends from 0 would give wrong texts.
    buf.lines.push_back({6, false});
    g.rows_with_history(n, buf);
    std::vector<RowText> out;
    for (std::size_t i = 1; i < buf.lines.size(); ++i)
      out.push_back({buf.text.substr(buf.begin_of(i), buf.lines[i].end - buf.begin_of(i)), buf.lines[i].wrapped});
    return out;
  };
  EXPECT_EQ(read(2), g.rows_with_history(2));
  EXPECT_EQ(texts(read(2)), (std::vector<std::string>{"h2", "m1", "wrapped ov", "er\u4e2d two", ""}));
  EXPECT_TRUE(read(2)[2].wrapped);
  g.feed("\x1b[?1049h\x1b[2;2Halt");
  // 100 is more than the three history rows there are, so both readers must stop at the same
  // oldest row.
  EXPECT_EQ(read(100), g.rows_with_history(100));
  EXPECT_EQ(texts(read(1)), (std::vector<std::string>{"m1", "", " alt", ""}));
}

TEST(Grid, TitlesAndReplies) {
  TerminalGrid g = TerminalGrid::create(80, 24, 100);
  // With the four bytes in front and the BEL at the end, the sequence is 70,000 bytes long. That
  // is past the filter's limit for a string body, yet the BEL still gets through and sets the
  // title.
  std::string body(70000 - 5, 'x');
  body.replace(4094, 3, "\u4e2d");  // a character across the 4,096-byte cut
  std::string seq = "\x1b]2;" + body + "\x07";
  g.feed(seq);
  auto title = g.core().title();
  ASSERT_TRUE(title);
  EXPECT_EQ(title->size(), 4094u);
  // The count covers the whole sequence, including the part the filter held back.
  EXPECT_EQ(g.bytes_fed(), seq.size());
  // The same sequence split into chunks gives the same title.
  TerminalGrid s = TerminalGrid::create(80, 24, 100);
  for (std::size_t i = 0; i < seq.size(); i += 777) s.feed(seq.substr(i, 777));
  EXPECT_EQ(s.core().title(), title);

  struct Case { std::string query; std::string reply; } cases[] = {
      {"\x1b[5n", "\x1b[0n"}, {"\x1b[3;7H\x1b[6n", "\x1b[3;7R"}, {"\x1b[c", "\x1b[?62;22c"}};
  for (auto& c : cases) {
    // The same query is sent again once answering is on, and exactly one reply must come back: the
    // one asked for here was thrown away.
    EXPECT_EQ(g.feed(c.query), "") << "answering is off";
    g.core().set_answer_queries(true);
    EXPECT_EQ(g.feed(c.query), c.reply);
    g.core().set_answer_queries(false);
  }
  EXPECT_EQ(g.feed(""), "");
  // A reply that would pass the buffer's limit is dropped whole; a smaller one still fits.
  g.core().set_answer_queries(true);
  std::string many;
  for (int i = 0; i < 16382; ++i) many += "\x1b[5n";  // 65,528 bytes of replies
  many += "\x1b[18t\x1b[5n";                          // 10 bytes do not fit, 4 more do
  std::string want;
  // One reply for each of the 16,382 queries and one for the last, 65,532 bytes in all. The size
  // report between them leaves no trace.
  for (int i = 0; i < 16383; ++i) want += "\x1b[0n";
  EXPECT_EQ(g.feed(many), want);
}

TEST(Grid, StringFilterBoundsBodies) {
  TerminalGrid g = TerminalGrid::create(20, 3, 10);
  std::string dcs = "\x1bP" + std::string(100000, 'q') + "\x1b\\after";
  std::uint64_t len = 0;
  bool in = false, esc = false;
  auto filtered = filter_strings(dcs, len, in, esc);
  ASSERT_TRUE(filtered);
  // The limit applies to the body only: the two opening bytes, the two closing bytes and the text
  // after them all pass, which makes 65,545 bytes.
  EXPECT_EQ(filtered->size(), dcs.size() - (100000 - 65536));
  EXPECT_FALSE(in);
  EXPECT_FALSE(filter_strings("plain \x1b[1m text", len, in, esc)) << "nothing removed, no copy";
  g.feed(dcs);
  // If the filter had held back the terminator too, the emulator would still be inside the string
  // and would swallow this text.
  EXPECT_EQ(g.core().screen_rows()[0].text, "after");
  // A BEL inside an OSC body ends the string state.
  filter_strings("\x1b]0;t\x07", len, in, esc);
  EXPECT_FALSE(in);
}

TEST(Grid, PoisonedCoreAnswersFromItsLastState) {
  TerminalGrid g = TerminalGrid::create(20, 3, 10);
  g.feed("before");
  // The cast holds because create() builds a BuiltinCore.
  auto& core = static_cast<BuiltinCore&>(g.core());
  core.fail_next_feed_for_tests();
  // The query would get no reply anyway with answering off; what matters is that the failure does
  // not reach the caller as an exception.
  EXPECT_EQ(g.feed("\x1b[5n"), "");
  EXPECT_TRUE(core.is_poisoned());
  std::uint64_t fed = g.bytes_fed();
  // Only the six bytes of the first feed count, not the four of the one that failed.
  EXPECT_EQ(fed, 6u);
  g.feed("more\x07");
  core.resize(40, 10);
  EXPECT_EQ(g.bytes_fed(), fed);
  EXPECT_EQ(core.cols(), 20);
  EXPECT_EQ(g.core().screen_rows()[0].text, "before");
  // The BEL came after the core was poisoned, and feed() returns before the scanner sees such a
  // chunk.
  EXPECT_EQ(g.scanner().bell_count, 0u);
}

TEST(Grid, SynchronizedUpdateNeverSpansFeeds) {
  TerminalGrid g = TerminalGrid::create(20, 3, 10);
  // The update is opened but not closed, and the text must show all the same.
  g.feed("\x1b[?2026hvisible");
  EXPECT_EQ(g.core().screen_rows()[0].text, "visible");
}

// Screens with colours, wide characters, history, the alternate screen and
// a pending wrap survive a repaint into a fresh grid.
TEST(Grid, RepaintRoundTrip) {
  const std::string inputs[] = {
      "\x1b]2;My title\x07" "plain\r\n\x1b[1;31mred \x1b[42mon green\x1b[0m \u4e2d\u6587 e\u0301\r\n"
      "\x1b[38;5;100;48;2;1;2;3mcolours\x1b[0m\r\n\x1b[?2004h\x1b[?1h\x1b[4h\x1b[4l" "abc\r\n"
      "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n\x1b[6;20H\x1b[7mX",
      "\x1b[?1049h\x1b[3;3H\x1b[4:3mcurly\x1b[0m\x1b[2;5H\x1b" "7\x1b[1;1Halt screen",
      "x\r\ny\r\n\x1b[?1049h\x1b[?1049l\x1b[?25l\x1b[5;3H\u4e2d",
      "\x1b[?7labcdefghijklmnopqrstuvwxyz\u0301",
  };
  for (const std::string& in : inputs) {
    TerminalGrid a = TerminalGrid::create(20, 6, 100);
    a.feed(in);
    // 1,000 rows is more than the 100 a grid here may keep, so the repaint takes in the whole
    // history.
    std::string repaint = a.core().render_ansi(1000).bytes;
    TerminalGrid b = TerminalGrid::create(20, 6, 100);
    b.feed(repaint);
    EXPECT_EQ(b.core().screen_rows(), a.core().screen_rows()) << in;
    EXPECT_EQ(b.core().primary_history_rows(1000), a.core().primary_history_rows(1000)) << in;
    auto ia = a.info(), ib = b.info();
    EXPECT_EQ(ib.cursor, ia.cursor) << in;
    EXPECT_EQ(ib.modes, ia.modes) << in;
    EXPECT_EQ(ib.alt_screen, ia.alt_screen) << in;
    EXPECT_EQ(ib.title, ia.title) << in;
    // Painting the second grid must give the same bytes again. This also catches state that the
    // comparisons above do not look at, such as colours.
    EXPECT_EQ(b.core().render_ansi(1000).bytes, repaint) << "the repaint is a fixed point: " << in;
  }
}

// Real-looking output streams give the same state fed whole or byte by byte.
TEST(Grid, ByteByByteEqualsWhole) {
  // Time stands still at 1,000, so events that carry a time compare equal between the two grids,
  // however long each feed takes.
  clock::ManualClock clk(1000);
  std::vector<std::string> corpus = {
      "\x1b]7;file:///home/me\x1b\\\x1b]133;A\x07user@host:~$ \x1b]133;B\x07ls -la\r\n\x1b]133;C;cmdline=ls\x07"
      "total 8\r\n\x1b[01;34mdir\x1b[0m  \x1b[01;32mexe\x1b[0m\r\n\x1b]133;D;0\x07",
      "\x1b[?1049h\x1b[22;0;0t\x1b[1;24r\x1b(B\x1b[m\x1b[4l\x1b[?7h\x1b[H\x1b[2J\x1b[1;1H\x1b[7m  GNU nano  \x1b[27m"
      "\x1b[2;5H\u2500\u2500\x1b(0lqqk\x1b(B\x1b[24;1H\x1b[K^X Exit\x1b[?1049l\x1b[23;0;0t",
      "\x1b[?2026h\x1b[H\x1b[38:2::255:0:0m\u25cf\x1b[39m Thinking\u2026 \x1b]7501;state=working:id=a:progress=10\x07"
      "\x1b]9;4;1;50\x07\u4e2d\u6587\U0001F600\u200d\U0001F600 e\u0301\x1b[?2026l\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\",
      "\x1bP+q544e\x1b\\\x1b[>c\x1b[6n\x1b[5n\x1b[18t\x1b]11;?\x07\xe4\xb8\x9b\x9d\x90\xff plain\x1b[3;5H\x1b[2P\x1b[1@"
      "\x1b[2L\x1b[M\x1b[3S\x1b[2T\x1b[5X\x1b[b\x1b[4b\tx\x1bHy\x1b[g\x1b[3g\x1b[?6h\x1b[2;3r\x1b[5;1H\x1bM\x1b[r\x1b#8",
      // Runs of ASCII of every length over both halves of wide characters,
      // and colours straight after their parameters.
      "\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\r\n\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\x1b[1;2Ha"
      "\x1b[2;1Habcdefghijklmnopq\x1b[1;4H\x1b[1;31mbcdefgh\x1b[m\x1b[1;9Hij\x1b[38;5;99;48;2;1;2;3mrstuvwxyz0123456789ABCDEFG"
      "\x1b[0mHIJKLMNOPQRSTUVWXYZ\x1b[m\x1b[2;29H\u4e2dxy\x1b[2;30Hz\x1b[?25l\x1b[5C\x1b[Kend\x1b[31;mX\x1b[;5HY\x1b[4;H",
  };
  // A fixed seed gives the same numbers on each run, so a failing stream can be produced again.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::string s;
    // Each piece is the first 1 to 200 bytes of an entry and may stop inside an escape sequence or
    // a character, so the next piece starts in the middle of one.
    for (int k = 0; k < 300; ++k) s += corpus[rng() % corpus.size()].substr(0, 1 + rng() % 200);
    // Added at once, so later streams can draw on the mixed ones too.
    corpus.push_back(s);
  }
  for (const std::string& in : corpus) {
    // A small grid, so that the long streams scroll and wrap a great deal.
    TerminalGrid whole = TerminalGrid::create(30, 8, 50);
    TerminalGrid bytes = TerminalGrid::create(30, 8, 50);
    whole.core().set_answer_queries(true);
    bytes.core().set_answer_queries(true);
    std::string r1 = whole.feed(in), r2;
    // Single bytes put a chunk border at every possible place, so the scanner, the filter and the
    // emulator must each carry their state from one feed to the next.
    for (char c : in) r2 += bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(r2, r1);
    EXPECT_EQ(bytes.core().render_ansi(100).bytes, whole.core().render_ansi(100).bytes);
    // The info includes the number of bytes fed, so the counts must agree as well.
    EXPECT_EQ(bytes.info(), whole.info());
    // The events and statuses come from the scanner, which works beside the emulator, so equal
    // screens alone would not show that it agrees.
    EXPECT_EQ(osc::take_events(bytes.scanner()), osc::take_events(whole.scanner()));
    EXPECT_EQ(bytes.scanner().statuses, whole.scanner().statuses);
  }
}

}  // namespace
}  // namespace rez::grid
