/*
 * Feeds bytes to small terminals, searches them and compares the rows, columns, matched text and
 * flags of the hits. Most tests build a query with one helper and run it with another that turns
 * an error into a test failure; tests of refused patterns call the search directly. Rows and
 * columns count from 0, starting at the oldest row searched, so without history a row number is
 * also the screen row. Tests that check the first match set the order to oldest first, since the
 * default is newest first.
 */
#include <gtest/gtest.h>

#include "term/search/search.hpp"

namespace rez::search {
namespace {

// An error is recorded as a test failure with its message and an empty result comes back, so the
// calling test goes on. Tests that index into the hits after this mostly assert the count first.
ScrollbackResult run(const vt::Terminal& t, ScrollbackQuery q) {
  auto r = search(t, q);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ScrollbackResult{};
}

// Sets the text only. The rest keeps its defaults: literal, ignoring case, newest first, at most
// 50 hits and no context rows.
ScrollbackQuery query(std::string q) {
  ScrollbackQuery s;
  s.q = std::move(q);
  return s;
}

TEST(Search, Errors) {
  vt::Terminal t(10, 3, 10, nullptr);
  auto r = search(t, query(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nothing to search for");
  ScrollbackQuery q = query("(abc");
  // The flag stays set while q.q is replaced below, so each later text in this test is read as a
  // pattern, except the last one, which has a query of its own.
  q.regex = true;
  r = search(t, q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("not a valid pattern: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
  q.q = "a(?=b)";
  EXPECT_FALSE(search(t, q)) << "no look-around";
  // Nested counts multiply: 100 x 100 x 100 would be a million copies of one letter.
  q.q = "(((a{100}){100}){100})";
  EXPECT_FALSE(search(t, q)) << "over the repetition limit";
  // Every letter in UTF-8 is about 1,200 instructions of 8 bytes: 100 of
  // them stay below the 1 MiB limit on the compiled pattern, 120 do not.
  q.q = "\\pL{100}";
  EXPECT_TRUE(search(t, q));
  q.q = "\\pL{120}";
  r = search(t, q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("not a valid pattern: ")) << r.error().message;
  EXPECT_TRUE(search(t, query("   "))) << "spaces are something to search for";
}

TEST(Search, LiteralRegexCaseAndOrder) {
  vt::Terminal t(20, 12, 100, nullptr);
  // Cursor addresses count from 1, so the texts land in rows 3 and 10 of a 12-row screen with no
  // history. In row 10, abc starts at column 4 and Foo at column 8.
  t.feed("\x1b[4;1Hfoo a.c\x1b[11;1Hfoo abc Foo");
  auto hits = run(t, query("a.c")).hits;
  ASSERT_EQ(hits.size(), 1u) << "a literal dot matches only a dot";
  EXPECT_EQ(hits[0].row, 3u);
  ScrollbackQuery q = query("a.c");
  q.regex = true;
  q.order = Order::Oldest;
  hits = run(t, q).hits;
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].row, 3u);
  EXPECT_EQ(hits[1].row, 10u);
  // A new query drops the regex flag and the oldest-first order set above. Ignoring case, FOO is
  // found at row 10 column 8, row 10 column 0 and then row 3.
  q = query("FOO");
  hits = run(t, q).hits;
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].row, 10u);
  EXPECT_EQ(hits[0].col, 8u) << "two matches in one line come last-first";
  EXPECT_EQ(hits[1].col, 0u);
  EXPECT_EQ(hits[0].from_bottom, 1u);
  // The screen has foo and Foo but no FOO, so exact case finds nothing.
  q.case_sensitive = true;
  EXPECT_TRUE(run(t, q).hits.empty());
}

// Perl classes in patterns are the Unicode ones; escapes, \Q...\E and
// bracket classes keep their meaning.
TEST(Search, RegexClassesAreUnicode) {
  vt::Terminal t(40, 3, 0, nullptr);
  t.feed("\u65e5\u672c\u8a9e! abc \u0663\u0664 12 a\u3000b \\d [x]");
  // Each case names the first hit from the left. In []x[] the leading bracket is a member of the
  // class, so the whole of [x] matches. [:alpha:] stays ASCII, so the last regex case passes over
  // the Japanese word and stops at abc.
  struct Case { std::string q; bool regex; std::string first; } cases[] = {
      {"\\w+", true, "\u65e5\u672c\u8a9e"},
      {"[\\w]+", true, "\u65e5\u672c\u8a9e"},
      {"\\W", true, "!"},
      {"\\d+", true, "\u0663\u0664"},
      {"[\\d]+", true, "\u0663\u0664"},
      {"a\\sb", true, "a\u3000b"},
      {"\\S+", true, "\u65e5\u672c\u8a9e!"},
      {"\\Q\\d\\E", true, "\\d"},
      {"[]x[]+", true, "[x]"},
      {"[[:alpha:]\\d]+", true, "abc"},
      {"\\d", false, "\\d"},
  };
  for (auto& c : cases) {
    ScrollbackQuery q = query(c.q);
    q.regex = c.regex;
    q.case_sensitive = true;
    q.order = Order::Oldest;
    auto hits = run(t, q).hits;
    ASSERT_FALSE(hits.empty()) << c.q;
    EXPECT_EQ(hits[0].matched, c.first) << c.q;
  }
}

// Empty matches count, except one right where the previous match ended.
TEST(Search, EmptyMatchesAfterAMatchAreSkipped) {
  // In xxb the pattern takes xx, then matches empty at column 2, which is skipped because xx ended
  // there. The empty match after b counts and is reported at column 0. The blank second row gives
  // the third hit.
  vt::Terminal t(10, 2, 0, nullptr);
  t.feed("xxb");
  ScrollbackQuery q = query("x*");
  q.regex = true;
  q.order = Order::Oldest;
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (auto& h : run(t, q).hits) got.emplace_back(h.col, h.matched);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "xx"}, {0, ""}, {0, ""}}));
}

TEST(Search, LimitsContextAndTruncation) {
  vt::Terminal t(10, 6, 100, nullptr);
  t.feed("x1\r\nx2\r\nx3\r\nx4");
  ScrollbackQuery q = query("x");
  // There are exactly four matches, so a limit of 4 cuts nothing off, while 3 leaves one out and
  // sets the flag.
  q.limit = 4;
  EXPECT_FALSE(run(t, q).truncated);
  q.limit = 3;
  auto r = run(t, q);
  EXPECT_EQ(r.hits.size(), 3u);
  EXPECT_TRUE(r.truncated);
  // A limit of 0 still returns one hit.
  q.limit = 0;
  EXPECT_EQ(run(t, q).hits.size(), 1u);
  q.limit = 50;
  // Context stops at the edges of the searched rows: the first of six rows has none before it and
  // five after it, blank rows included.
  q.context = 50;
  q.order = Order::Oldest;
  r = run(t, q);
  EXPECT_TRUE(r.hits[0].before.empty());
  EXPECT_EQ(r.hits[0].after.size(), 5u);
  EXPECT_EQ(r.hits[0].after[0], "x2");
  EXPECT_EQ(r.hits[0].from_bottom, r.rows_searched - 1);
}

TEST(Search, WrapsWideCharactersAndHistory) {
  vt::Terminal t(10, 3, 100, nullptr);
  // Six rows pass through a 3-row screen. The two halves of the wrapped line and the row with the
  // wide characters end up in history; end, last and the empty cursor row stay on screen.
  t.feed("123456789hello\r\n\u4e2d\u6587ab \r\nend\r\nlast\r\n");
  // Rows now: history [123456789h, ello], screen [中文ab, end, last] minus one scrolled...
  auto r = run(t, query("hello"));
  ASSERT_EQ(r.hits.size(), 1u) << "a word split by a soft wrap is found once";
  // The match starts in the last cell of the first row and runs on into the next one.
  EXPECT_EQ(r.hits[0].col, 9u);
  EXPECT_TRUE(r.hits[0].in_history);
  EXPECT_EQ(r.hits[0].line, "123456789hello");
  r = run(t, query("ab"));
  ASSERT_EQ(r.hits.size(), 1u);
  // Columns count cells, not characters: the two wide characters take columns 0 to 3.
  EXPECT_EQ(r.hits[0].col, 4u);
  EXPECT_TRUE(run(t, query("ab ")).hits.empty()) << "trailing spaces of an unwrapped row are gone";
  ScrollbackQuery q = query("hello");
  // Zero history rows leaves only the three screen rows to search.
  q.scrollback = 0;
  r = run(t, q);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(r.rows_searched, 3u);
  // On the alternate screen: main history, then the alternate rows only.
  t.feed("\x1b[?1049hALT");
  r = run(t, query("hello"));
  EXPECT_EQ(r.hits.size(), 1u);
  // This word is on the main screen, which the alternate screen hides, while the history above it
  // can still be found.
  EXPECT_TRUE(run(t, query("last")).hits.empty());
  EXPECT_EQ(run(t, query("ALT")).hits.size(), 1u);
}

TEST(Search, LongLinesGetAWindow) {
  std::string text(3000, 'a');
  text.replace(2500, 6, "needle");
  // Three bytes replace three bytes, so needle stays at byte 2500.
  text.replace(10, 3, "\u4e2d");
  auto [w, cut] = window(text, 2500, 6);
  EXPECT_TRUE(cut);
  EXPECT_LE(w.size(), 2048u);
  EXPECT_NE(w.find("needle"), std::string::npos);
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\u4e2d";
  // Byte 1500 is the start of the 501st character. 2,048 is not a multiple of 3, so a cut at the
  // bare byte limit would split a character.
  auto [w2, cut2] = window(wide, 1500, 3);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(w2.size() % 3, 0u) << "cut on character boundaries";
  EXPECT_EQ(window("short", 0, 1).second, false);
  ScrollbackHit h;
  // The key is left out when the line is whole, so readers must take its absence as false.
  EXPECT_FALSE(to_json(h).as_object().contains("lineTruncated"));
  h.line_truncated = true;
  EXPECT_TRUE(to_json(h).as_object().contains("lineTruncated"));
}

// Word boundaries know Unicode words: letters, marks and digits of any
// script. Each case searches one line, oldest first.
TEST(Search, UnicodeWordBoundaries) {
  // Cases that give only three values are regexes that ignore case. In "foo food xfoo foo." the
  // whole word is at 0 and 14, because food runs on after foo and xfoo has a letter before it.
  struct Case {
    std::string text, q;
    std::vector<std::pair<std::uint64_t, std::string>> want;  // col, matched
    bool regex = true, case_sensitive = false;
  } cases[] = {
      {"un caf\u00e9 noir", "\\bcaf\u00e9\\b", {{3, "caf\u00e9"}}},
      {"caf\u00e9s", "\\bcaf\u00e9\\b", {}},
      {"caf\u00e9s", "\\bCAF\u00c9", {{0, "caf\u00e9"}}},
      {"cafe\u0301", "\\bcafe\\b", {}},  // a combining accent is part of the word
      {"\u03b1\u03b2 \u0394\u03ad\u03bb\u03c4\u03b1", "\\b\u0394\\w*", {{3, "\u0394\u03ad\u03bb\u03c4\u03b1"}}},
      {"\u03b1\u0394\u03b2", "\\b\u0394", {}},
      {"caf\u00e9 fa", "\\Bf\u00e9?", {{2, "f\u00e9"}}},
      {"foo food xfoo foo.", "\\bfoo\\b", {{0, "foo"}, {14, "foo"}}},
      {"foo food xfoo foo.", "\\Bfoo", {{10, "foo"}}},
      {"ab cd", "\\b", {{0, ""}, {2, ""}, {3, ""}, {0, ""}}},  // past the last character: column 0
      {"a\\bc", "\\b", {{1, "\\b"}}, false},
      // Syntax RE2 and PCRE2 spell differently keeps RE2's meaning.
      {"abc \u03b1\u03b2\u03b3", "\\b\\p{Greek}+", {{4, "\u03b1\u03b2\u03b3"}}},
      {"1x \u03b1y", "\\b\\pL", {{3, "\u03b1"}}, true, true},
      {"\u00e9t\u00e9 abc", "\\b[[:alpha:]]+\\b", {{4, "abc"}}},
      {"\u00e9 a1", "\\b[[:^alpha:]]", {{0, "\u00e9"}, {1, " "}}, true, true},
      {"xA x", "(?P<w>\\bx)", {{0, "x"}, {3, "x"}}, true, true},
      {"X x", "(?i)\\bx", {{0, "X"}, {2, "x"}}, true, true},
      {"A Ab", "\\b\\101\\b", {{0, "A"}}, true, true},
      {"a.b axb", "\\b\\Qa.b\\E", {{0, "a.b"}}},
      {"end end", "\\bend\\z", {{4, "end"}}},
  };
  for (auto& c : cases) {
    // A new terminal for each case keeps earlier text out. Its blank second row has no word
    // characters and so no boundary to add a hit.
    vt::Terminal t(40, 2, 0, nullptr);
    t.feed(c.text);
    ScrollbackQuery q = query(c.q);
    q.regex = c.regex;
    q.case_sensitive = c.case_sensitive;
    q.order = Order::Oldest;
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (auto& h : run(t, q).hits) got.emplace_back(h.col, h.matched);
    EXPECT_EQ(got, c.want) << c.q << " in " << c.text;
  }
  vt::Terminal t(10, 2, 0, nullptr);
  // \C stands for a single byte, which could split a character; together with a word boundary it
  // is refused as an invalid pattern.
  ScrollbackQuery q = query("\\b\\C");
  q.regex = true;
  auto r = search(t, q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("not a valid pattern: ")) << r.error().message;
  q.q = "\\b(abc";
  r = search(t, q);
  ASSERT_FALSE(r);
  // The message quotes the pattern just as it was typed.
  EXPECT_EQ(r.error().message, "not a valid pattern: missing ): \\b(abc");
}

// A pattern that backtracks without end on one line stops the search with
// the hits found so far, cut short.
TEST(Search, RunawayBoundaryPatternStopsTheSearch) {
  vt::Terminal t(80, 4, 0, nullptr);
  // Forty letters split into a and aa in over 165 million ways, and the ! after them makes each
  // one fail at $. The two hits of row 0 are kept, and the ok in the third row is not reached.
  t.feed("ok ok\r\n" + std::string(40, 'a') + "!\r\nok");
  ScrollbackQuery q = query("\\b(a|aa)+\\b$|\\bok\\b");
  q.regex = true;
  q.order = Order::Oldest;
  auto r = run(t, q);
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].row, 0u);
  EXPECT_EQ(r.hits[1].col, 3u);
}

}  // namespace
}  // namespace rez::search
