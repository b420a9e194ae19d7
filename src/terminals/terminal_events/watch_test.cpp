/*
 * Exercises the watcher code from checking a set through to the events of a look. Most tests
 * compile a set, install it into a fresh WatchState, then feed rows or looks with made-up clock
 * values and compare the events. The state carries over between calls, so within a test the order
 * of looks matters: each one is compared with the counts, firing times and idle mark the earlier
 * ones left. Time is passed in as a number, so cooldown and idle limits are hit to the millisecond
 * without waiting.
 */
#include "terminals/terminal_events/watch.hpp"

#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "term/vt/rowtext.hpp"

namespace te = rez::terminal_events;
using rez::vt::RowText;

namespace {

// The defaults give a literal, case-insensitive pattern; with no cooldown set, the scan applies
// 30000 ms.
te::PatternSpec pat(std::string id, std::string text, bool regex = false, bool cs = false,
                    std::optional<std::uint64_t> cooldown = std::nullopt) {
  return te::PatternSpec{std::move(id), std::move(text), regex, cs, cooldown};
}

// Takes the compile-then-install path with one and the same set, as install_watchers reads the
// idle time from it and the patterns from the compiled list. Pass only sets that compile: the
// result is dereferenced whatever the check said.
te::WatchState with_watch(std::vector<te::PatternSpec> ps, std::optional<std::uint64_t> idle = std::nullopt) {
  te::Watchers w{idle, std::move(ps)};
  auto c = te::compile_watchers(w);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  te::WatchState st;
  te::install_watchers(st, w, std::move(*c));
  return st;
}

// Numbers the rows from 0, so the "line" of an event is the index of its text in the list.
std::vector<te::Row> rows_watch(std::initializer_list<const char*> texts) {
  std::vector<te::Row> out;
  std::uint64_t n = 0;
  for (const char* t : texts) out.push_back({n++, t});
  return out;
}

// Takes output_matched events only, as it reads their "pattern" field. The ids come in the order
// of the watchers in the set, not of the rows they matched.
std::vector<std::string> fired(const std::vector<te::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.fields.find("pattern")->as_string());
  return out;
}

}  // namespace

TEST(Watchers, ASetIsRefusedWithItsFirstFault) {
  const std::string text512(512, 'x');
  // The ids differ, so the count is the only fault of the seventeen. Their equal texts are no
  // fault: only ids must be unique.
  std::vector<te::PatternSpec> seventeen, sixteen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(pat("p" + std::to_string(i), "x"));
  sixteen.assign(seventeen.begin(), seventeen.end() - 1);
  struct Case {
    const char* what;
    te::Watchers w;
    std::string error;  // empty: accepted
  } cases[] = {
      {"17 patterns", {std::nullopt, seventeen}, "at most 16 patterns per terminal"},
      {"16 patterns", {std::nullopt, sixteen}, ""},
      {"id used twice", {std::nullopt, {pat("a", "x"), pat("a", "y")}}, "pattern id 'a' is used twice"},
      {"id with a blank", {std::nullopt, {pat("a b", "x")}}, "pattern id 'a b' must be 1-32 letters, digits, '_', '-' or '.'"},
      {"empty id", {std::nullopt, {pat("", "x")}}, "pattern id '' must be 1-32 letters, digits, '_', '-' or '.'"},
      {"33-character id", {std::nullopt, {pat(std::string(33, 'a'), "x")}},
       "pattern id '" + std::string(33, 'a') + "' must be 1-32 letters, digits, '_', '-' or '.'"},
      {"a well-formed id", {std::nullopt, {pat("a.b-c_9", "x")}}, ""},
      {"513-byte text", {std::nullopt, {pat("t", text512 + "x")}}, "pattern 't' must be 1-512 bytes"},
      {"512-byte text", {std::nullopt, {pat("t", text512)}}, ""},
      {"empty text", {std::nullopt, {pat("t", "")}}, "pattern 't' must be 1-512 bytes"},
      {"a literal parenthesis", {std::nullopt, {pat("r", "(")}}, ""},
      {"idle 86400", {86400, {}}, ""},
      // The patterns are checked before the idle time.
      {"idle 86401", {86401, {}}, "idleSec is at most 86400"},
      {"bad pattern before a bad idle time", {86401, {pat("a b", "x")}},
       "pattern id 'a b' must be 1-32 letters, digits, '_', '-' or '.'"},
  };
  // An accepted set is turned into the word "accepted", so a case that should have failed prints a
  // readable difference.
  for (const auto& c : cases) {
    auto r = te::compile_watchers(c.w);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.what;
  }
  // The same "(" that passed as a literal, where it is quoted first, is a broken expression here.
  // What follows the prefix is RE2's own wording, so the test asks only that there is some.
  auto bad = te::compile_watchers({std::nullopt, {pat("r", "(", true)}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("pattern 'r': ")) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("pattern 'r': ").size());
  // A program too large for its budget is refused, not compiled.
  auto big = te::compile_watchers({std::nullopt, {pat("big", "((((a{100}){10}){10}){10})", true)}});
  // The nested repeats multiply to 100 * 10 * 10 * 10 = 100,000 copies of one letter.
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().starts_with("pattern 'big': ")) << big.error();
}

// The view leaves idleSec out when the threshold equals the default, so an explicit 20 reads back
// like an absent one. 0 differs from 20000 ms and is therefore written, which keeps "no idle
// reports" visible.
TEST(Watchers, TheViewAndItsJson) {
  struct Case {
    std::optional<std::uint64_t> idle;
    std::string json;
  } cases[] = {
      {std::nullopt, R"({"patterns":[{"id":"p1","text":"BUILD OK","regex":false,"caseSensitive":false}]})"},
      {0, R"({"idleSec":0,"patterns":[{"id":"p1","text":"BUILD OK","regex":false,"caseSensitive":false}]})"},
      {20, R"({"patterns":[{"id":"p1","text":"BUILD OK","regex":false,"caseSensitive":false}]})"},
      {7, R"({"idleSec":7,"patterns":[{"id":"p1","text":"BUILD OK","regex":false,"caseSensitive":false}]})"},
  };
  for (const auto& c : cases) {
    auto st = with_watch({pat("p1", "BUILD OK")}, c.idle);
    EXPECT_EQ(rez::json::write(rez::json::to_value(te::view_of(st))), c.json);
  }
  // The cooldown reads back as the 5 that was sent: the raise to 1000 ms happens when a scan asks
  // for it and never touches the stored spec.
  auto st = with_watch({pat("c", "x", true, true, 5)});
  EXPECT_EQ(rez::json::write(rez::json::to_value(te::view_of(st))),
            R"({"patterns":[{"id":"c","text":"x","regex":true,"caseSensitive":true,"cooldownMs":5}]})");
  // The body form: patterns may be left out, a pattern needs id and text.
  auto empty = rez::json::read<te::Watchers>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, te::Watchers{});
  EXPECT_FALSE(rez::json::read<te::Watchers>(R"({"patterns":[{"text":"x"}]})").has_value());
  // An empty array is accepted as well and leaves both fields at their defaults.
  EXPECT_EQ(*rez::json::read<te::Watchers>("[]"), te::Watchers{});
  // Neither the watch nor a pattern takes a key of its own: a misspelt one
  // is refused, not passed over.
  const std::pair<const char*, const char*> strict[] = {
      {R"({"idleSecs":5})", "unknown field `idleSecs`, expected `idleSec` or `patterns` at line 1 column 11"},
      {R"({"patterns":[{"id":"p","text":"x","cooldown":5}]})",
       "unknown field `cooldown`, expected one of `id`, `text`, `regex`, `caseSensitive`, `cooldownMs` at line 1 "
       "column 44"},
      {R"({"patterns":null})", "invalid type: null, expected a sequence at line 1 column 16"},
  };
  // The messages are compared whole, position included. The column is that of the last character
  // of the offending token: in the first text the key with its quotes covers columns 2 to 11.
  for (const auto& [text, want] : strict) {
    auto r = rez::json::read<te::Watchers>(text);
    EXPECT_EQ(r ? std::string("read") : r.error().text(), want) << text;
  }
}

TEST(Watchers, LiteralsRegexesAndCase) {
  struct Case {
    te::PatternSpec p;
    const char* row;
    bool match;
  } cases[] = {
      {pat("e", "error."), "an error. here", true},
      {pat("e", "error."), "an errorX here", false},
      {pat("e", "error.", true), "an errorX here", true},
      {pat("d", "Done"), "DONE", true},
      {pat("d", "Done", false, true), "DONE", false},
      {pat("d", "Done", false, true), "Done!", true},
      {pat("u", "größe"), "GRÖSSE größe", true},
  };
  // A new state per case makes the single row new and leaves no cooldown running, so the match
  // alone decides the count. In the last case the lowercase word is what matches, since "SS" is
  // not a case variant of "ß".
  for (const auto& c : cases) {
    auto st = with_watch({c.p});
    EXPECT_EQ(te::scan_patterns(st, rows_watch({c.row}), 1'000'000).size(), c.match ? 1u : 0u) << c.p.text << " / " << c.row;
  }
}

TEST(Watchers, NewRowsAreCountedByTextAndCooldownsHold) {
  auto st = with_watch({pat("ok", "BUILD OK"), pat("fail", "FAIL", false, false, 10)});
  std::int64_t now = 1'000'000;
  // First look: every row is new; one event per watcher per look.
  auto e = te::scan_patterns(st, rows_watch({"BUILD OK", "FAIL 1", "BUILD OK", "FAIL 2"}), now);
  // Both texts stand in two rows, yet each watcher reports once, for its first new row: 0 and 1.
  EXPECT_EQ(fired(e), (std::vector<std::string>{"ok", "fail"}));
  EXPECT_EQ(e[0].fields.find("line")->as_uint(), 0u);
  EXPECT_EQ(e[1].fields.find("line")->as_uint(), 1u);
  // The same rows again, scrolled up by one: nothing is new.
  now += 60'000;
  // A minute is past both cooldowns, so the counts alone keep this look silent. It also stores
  // "BUILD OK" with a count of 1, down from 2, and the next look is measured against that: of its
  // three such rows, the second and third are new.
  EXPECT_TRUE(te::scan_patterns(st, rows_watch({"FAIL 1", "BUILD OK", "FAIL 2"}), now).empty());
  // The text printed once more than before counts once more, wherever it stands.
  EXPECT_EQ(fired(te::scan_patterns(st, rows_watch({"BUILD OK", "FAIL 1", "BUILD OK", "FAIL 2", "BUILD OK"}), now)),
            std::vector<std::string>{"ok"});
  // Cooldowns: 10 ms behaves as 1000 ms, none as 30000 ms.
  auto st2 = with_watch({pat("fail", "FAIL", false, false, 10)});
  te::scan_patterns(st2, rows_watch({"FAIL 1"}), 0);
  // 999 ms is inside the raised cooldown of 1000. The look still records "FAIL 2" as seen, so a
  // match held back by a cooldown is not reported later.
  EXPECT_TRUE(te::scan_patterns(st2, rows_watch({"FAIL 1", "FAIL 2"}), 999).empty());
  // "FAIL 3" is needed here, because the first two rows are no longer new.
  EXPECT_EQ(te::scan_patterns(st2, rows_watch({"FAIL 1", "FAIL 2", "FAIL 3"}), 2000).size(), 1u);
  auto st3 = with_watch({pat("ok", "OK")});
  te::scan_patterns(st3, rows_watch({"OK 1"}), 0);
  EXPECT_TRUE(te::scan_patterns(st3, rows_watch({"OK 1", "OK 2"}), 29'999).empty());
  // The cooldown ends at exactly 30,000 ms: the scan skips a watcher only while the elapsed time
  // is below it.
  EXPECT_EQ(te::scan_patterns(st3, rows_watch({"OK 1", "OK 2", "OK 3"}), 30'000).size(), 1u);
}

// Watchers are matched by their whole spec, not by id, so a changed cooldown alone starts one
// afresh.
TEST(Watchers, AReplacedSetKeepsTheFiringStateOfIdenticalWatchers) {
  te::Watchers first{std::nullopt, {pat("a", "A"), pat("b", "B")}};
  te::WatchState st;
  te::install_watchers(st, first, *te::compile_watchers(first));
  te::scan_patterns(st, rows_watch({"A", "B"}), 1000);
  // "a" is sent again unchanged, "b" with another cooldown, "c" is new.
  te::Watchers second{5, {pat("a", "A"), pat("b", "B", false, false, 2000), pat("c", "C")}};
  te::install_watchers(st, second, *te::compile_watchers(second));
  EXPECT_EQ(st.idle_ms, 5000);
  EXPECT_TRUE(st.patterns[0].fired);
  EXPECT_EQ(st.patterns[0].last_fired_at, 1000);
  EXPECT_FALSE(st.patterns[1].fired);
  EXPECT_FALSE(st.patterns[2].fired);
  // The row counts survive the install, so only the second "A", the second "B" and "C" are new.
  // "a" fired 1000 ms ago and is still within its 30000; "b" fired at that moment too, but lost
  // that record with its new cooldown and reports again.
  EXPECT_EQ(fired(te::scan_patterns(st, rows_watch({"A", "B", "A", "B", "C"}), 2000)), (std::vector<std::string>{"b", "c"}));
}

TEST(Watchers, RowsJoinAcrossSoftWraps) {
  std::vector<RowText> lines{{"abc", true}, {"def", false}, {"x", false}, {"long", true}, {"er", true}, {"!", false}};
  // Numbers count screen lines, not joined rows: "abcdef" takes 7 and 8, so "x" is 9, and the
  // three-line row keeps its first number, 10.
  EXPECT_EQ(te::logical_rows(lines, 7),
            (std::vector<te::Row>{{7, "abcdef"}, {9, "x"}, {10, "longer!"}}));
}

TEST(Watchers, Excerpts) {
  const std::string before(500, 'a'), after(490, 'b');
  const std::string row = before + "0123456789" + after;
  const auto e = te::excerpt(row, 500, 510);
  // The match takes 10 of the 160 characters, which leaves (160 - 10) / 2 = 75 on each side. The
  // marks for cut text come on top of the 160.
  EXPECT_EQ(e, "\u2026" + std::string(75, 'a') + "0123456789" + std::string(75, 'b') + "\u2026");
  struct Case {
    std::string text;
    std::size_t start, end;
    std::string out;
  } cases[] = {
      {"BUILD OK", 0, 8, "BUILD OK"},
      {"a\tb\\c", 0, 1, "a\\u{0009}b\\\\c"},
      {"x\u200by", 0, 1, "x\\u{200b}y"},
      // Characters, not bytes: a one-character match at the start keeps 79 after it.
      {[] { std::string s; for (int i = 0; i < 200; ++i) s += "é"; return s; }(), 0, 2,
       [] { std::string s; for (int i = 0; i < 80; ++i) s += "é"; return s + "\u2026"; }()},
  };
  // In the last case each letter is two bytes, so bytes 0 to 2 are one character and the room is
  // (160 - 1) / 2 = 79 a side. The room unused on the left is not added to the right: 1 + 79 = 80
  // letters remain.
  for (const auto& c : cases) EXPECT_EQ(te::excerpt(c.text, c.start, c.end), c.out) << c.text;
  // A match longer than 160 characters: its first 160 from its start.
  const std::string wide = std::string(10, 'x') + std::string(300, 'm') + std::string(10, 'y');
  // No room is left around a 300-character match, so the excerpt starts on its first character and
  // is cut after 160.
  EXPECT_EQ(te::excerpt(wide, 10, 310), "\u2026" + std::string(160, 'm') + "\u2026");
}

// Uses one state for the whole sequence, with the default threshold of 20000 ms.
TEST(Watchers, IdleActiveAndTheScopeName) {
  te::WatchState st;
  int asked = 0;
  const te::ScopeFinder none = [&](std::uint32_t) -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  const auto types = [](const std::vector<te::Event>& es) {
    std::string out;
    for (const auto& e : es) out += (out.empty() ? "" : ",") + e.type;
    return out;
  };
  // The rows reader may be null because the state has no patterns, so the look never gets to
  // calling it.
  const auto look = [&](std::int64_t now, std::int64_t last, bool running = true) {
    return types(te::watch_look(st, te::Look{now, last, running, 42, 0}, nullptr, none));
  };
  EXPECT_EQ(look(100'000, 0), "");  // never printed: never idle
  EXPECT_EQ(look(100'000, 81'000), "");  // 19 s of quiet
  // Exactly 20,000 ms of quiet is enough.
  EXPECT_EQ(look(101'000, 81'000), "idle");
  // Idle was declared at activity 81,000; until a later activity value arrives, the check is
  // skipped.
  EXPECT_EQ(look(200'000, 81'000), "");  // once per quiet spell
  EXPECT_EQ(look(200'100, 200'000), "active");
  // The output that ended the spell is itself past the threshold already.
  EXPECT_EQ(look(300'000, 250'000), "idle");
  // Activity moved from 250,000 to 350,000, which ends the old spell, and 50 s of quiet since then
  // starts the next within the same look. Active must come first.
  EXPECT_EQ(look(400'000, 350'000), "active,idle");
  auto idle = te::watch_look(st, te::Look{500'000, 450'000, true, 42, 0}, nullptr, none);
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle[1].fields.find("quietMs")->as_int(), 50'000);
  // The scope is asked for five times at most.
  EXPECT_EQ(asked, 5);
  // An ended program gives no idle; 0 switches it off.
  te::WatchState off;
  off.idle_ms = 0;
  EXPECT_TRUE(te::watch_look(off, te::Look{900'000, 1, true, 1, 0}, nullptr, none).empty());
  // The same times with a running program would give "active,idle".
  EXPECT_EQ(look(900'000, 600'000, false), "");
  te::WatchState scoped;
  te::watch_look(scoped, te::Look{1, 0, true, 7, 0}, nullptr, [](std::uint32_t pid) -> std::optional<std::string> {
    return pid == 7 ? std::optional<std::string>("run-r1.scope") : std::nullopt;
  });
  // The name is kept because it ends in ".scope"; a name without that ending is dropped and the
  // attempt still counts.
  EXPECT_EQ(scoped.scope_name, "run-r1.scope");
}

TEST(Watchers, PatternsAreLookedAtOnlyWhenNewBytesReachedTheScreen) {
  // Idle reports are off, so that the look at 100,000 with activity at 900 cannot add an idle
  // event to the ones counted here.
  auto st = with_watch({pat("ok", "OK")}, 0);
  int reads = 0;
  std::vector<RowText> screen{{"OK", false}};
  // Fills the buffer the way a look expects it: texts back to back, each line holding the offset
  // where it ends, so the text must be appended before its size is taken.
  const te::RowsReader reader = [&](std::uint64_t n, std::uint64_t& history, rez::vt::RowTexts& out) {
    ++reads;
    EXPECT_EQ(n, 200u);
    // With 250 history rows of which 200 are read, the first row handed over is number 250 - 200 =
    // 50.
    history = 250;
    for (const auto& r : screen) {
      out.text += r.text;
      out.lines.push_back({out.text.size(), r.wrapped});
    }
    return true;
  };
  auto e = te::watch_look(st, te::Look{1000, 900, true, 0, 10}, reader, nullptr);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, "output_matched");
  EXPECT_EQ(e[0].fields.find("line")->as_uint(), 50u);  // rows numbered from the oldest the screen holds
  EXPECT_TRUE(te::watch_look(st, te::Look{100'000, 900, true, 0, 10}, reader, nullptr).empty());
  // The second look carried the same byte count, 10, so the screen was not read again.
  EXPECT_EQ(reads, 1);
  // Patterns are looked at after the program ended too, and not without a screen.
  screen.push_back({"OK again", false});
  // "OK" was counted in the first look, so only "OK again" is new, and 199 s have passed since the
  // firing.
  EXPECT_EQ(te::watch_look(st, te::Look{200'000, 900, false, 0, 20}, reader, nullptr).size(), 1u);
  const te::RowsReader no_screen = [](std::uint64_t, std::uint64_t&, rez::vt::RowTexts&) { return false; };
  EXPECT_TRUE(te::watch_look(st, te::Look{300'000, 900, true, 0, 30}, no_screen, nullptr).empty());
}

TEST(Watchers, OneSearchOverTheNewRowsFindsWhatRowByRowSearchesFind) {
  // Many new rows are searched at once, one row per line; every event must
  // equal the one a search of each row on its own gives. Rows are made to
  // tempt matches across rows and at the ends of rows.
  const auto look = rows_watch({"alpha start", "", "foo at the start", "a tail without its end", "b begins here",
                          "middle foo middle", "x  ", "  ends with foo", "word foobar", "FOO upper", "a1b", "last"});
  struct Case {
    te::PatternSpec p;
    // Checked against whether lines_re exists, so a case cannot quietly fall back to row-by-row
    // search and still pass.
    bool joined;  // searched all at once
  } cases[] = {
      {pat("lit", "foo"), true},
      {pat("case", "FOO", false, true), true},
      {pat("start", "^foo", true), true},
      {pat("end", "foo$", true), true},
      {pat("word", "\\bfoo\\b", true), true},
      {pat("span", "end[^x]*b", true), true},
      {pat("dotall", "(?s)tail.*here", true), true},
      {pat("space", "out\\s+its\\s*end$", true), true},
      {pat("empty", "^$", true), true},
      {pat("digit", "a[0-9]b", true), true},
      {pat("nl", "end\nb"), true},
      {pat("none", "zzz"), true},
      {pat("atext", "\\Afoo", true), false},
      {pat("ztext", "foo\\z", true), false},
      {pat("mflag", "(?-m)^foo", true), false},
      {pat("mgroup", "(?m:^b)", true), false},
  };
  for (const auto& c : cases) {
    auto joined = with_watch({c.p});
    EXPECT_EQ(joined.patterns[0].lines_re != nullptr, c.joined) << c.p.text;
    auto each = with_watch({c.p});
    // Without the joined expression this state searches row by row. The other one joins, as the
    // twelve rows are all new and joining starts above four.
    each.patterns[0].lines_re.reset();
    const auto a = te::scan_patterns(joined, look, 1'000'000);
    const auto b = te::scan_patterns(each, look, 1'000'000);
    // Must stop the test on a difference, as the loop below indexes both lists by the size of the
    // first.
    ASSERT_EQ(a.size(), b.size()) << c.p.text;
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_EQ(rez::json::write(rez::json::Value(a[i].fields)), rez::json::write(rez::json::Value(b[i].fields)))
          << c.p.text;
  }
  // Where the rows match, the answers name the row and the excerpt.
  auto st = with_watch({pat("start", "^foo", true), pat("end", "foo$", true), pat("span", "end[^x]*b", true)});
  const auto e = te::scan_patterns(st, look, 1'000'000);
  // "span" gives nothing: "end" closes row 3 and "b" opens row 4, a match that exists only across
  // the line break of the joined text.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].fields.find("line")->as_uint(), 2u);
  EXPECT_EQ(e[1].fields.find("line")->as_uint(), 7u);
  EXPECT_EQ(e[1].fields.find("excerpt")->as_string(), "  ends with foo");
}

// Terminals looked at one after another on one thread each keep their own
// counts: a large look before a small one, or after it, leaves nothing of
// its rows in the other's.
TEST(Watchers, TerminalsLookedAtInTurnKeepTheirOwnCounts) {
  // The cooldown of 1000 ms is shorter than the 2000 ms steps, so silence below always comes from
  // the counts.
  auto big = with_watch({pat("fail", "FAIL", false, false, 1000)});
  auto small = with_watch({pat("fail", "FAIL", false, false, 1000)});
  std::vector<te::Row> many;
  // 600 rows with only seven different texts, so each count is large.
  for (std::uint64_t i = 0; i < 600; ++i) many.push_back({i, "FAIL " + std::to_string(i % 7)});
  std::int64_t now = 1'000'000;
  // Gives -1 unless there is exactly one event, so a missing or extra event fails the comparison.
  auto line_of = [](const std::vector<te::Event>& e) {
    return e.size() == 1 ? static_cast<std::int64_t>(e[0].fields.find("line")->as_uint()) : -1;
  };
  EXPECT_EQ(line_of(te::scan_patterns(big, many, now)), 0);
  EXPECT_EQ(line_of(te::scan_patterns(small, rows_watch({"FAIL 3", "ok"}), now)), 0) << "new to this terminal";
  now += 2000;
  EXPECT_TRUE(te::scan_patterns(big, many, now).empty());
  // "FAIL 3" goes from one row to two, so row 2 is the new one. A count left behind by the big
  // look would already make row 0 new.
  EXPECT_EQ(line_of(te::scan_patterns(small, rows_watch({"FAIL 3", "ok", "FAIL 3"}), now)), 2);
  now += 2000;
  many.push_back({600, "FAIL 1"});
  // "FAIL 1" stood in 86 rows before; the first 86 are used up against that count and the 87th,
  // row 600, exceeds it.
  EXPECT_EQ(line_of(te::scan_patterns(big, many, now)), 600) << "the row that holds its text once more";
  EXPECT_TRUE(te::scan_patterns(small, rows_watch({"FAIL 3", "ok", "FAIL 3"}), now).empty());
}
