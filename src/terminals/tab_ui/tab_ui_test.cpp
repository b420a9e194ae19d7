// The tab-UI registry's operations and the pure checks of the pane actions.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "terminals/tab_ui/tab_ui.hpp"

namespace tu = rez::tab_ui;
namespace json = rez::json;

namespace {

// The clock of every test, in milliseconds. The registry takes the time as an argument, so expiry
// is tested by adding to T0 and never by sleeping.
constexpr std::int64_t T0 = 1'800'000'000'000;

// A prompt as a client would send it, with detail, agent and at left unset; cases that need those
// set them afterwards.
tu::PendingIn prompt(std::string id, std::string title = "Allow?", std::string kind = "ask") {
  tu::PendingIn p;
  p.id = std::move(id);
  p.kind = std::move(kind);
  p.title = std::move(title);
  return p;
}

// Reduces a result to one text for table comparisons. Some errors are structs with a message and
// others are plain strings, so the shape is picked at compile time. Success becomes "passes",
// which makes a case that should have been refused fail with a readable difference.
std::string refusal(const auto& r) {
  if (r) return "passes";
  if constexpr (requires { r.error().message; })
    return r.error().message;
  else
    return r.error();
}

}  // namespace

TEST(TabUi, KeysAndPromptChecks) {
  const std::optional<std::string> p = "p1";
  EXPECT_EQ(*tu::tab_key("t1", p), "p1/t1");
  // Both limits are inclusive: 64 and 128 characters pass, while 65 and 129 are refused in the
  // table below.
  EXPECT_EQ(*tu::tab_key(std::string(64, 't'), std::string(128, 'p')), std::string(128, 'p') + "/" + std::string(64, 't'));
  // The tab id is checked before the project: "a.b" without a project is told about its id, not
  // about the missing project.
  const std::pair<std::pair<std::string, std::optional<std::string>>, std::string> keys[] = {
      {{std::string(65, 't'), p}, "'" + std::string(65, 't') + "' is not a tab id (letters, digits, _ and -, at most 64)"},
      {{"a.b", std::nullopt}, "'a.b' is not a tab id (letters, digits, _ and -, at most 64)"},
      {{"a/b", p}, "'a/b' is not a tab id (letters, digits, _ and -, at most 64)"},
      {{"", p}, "'' is not a tab id (letters, digits, _ and -, at most 64)"},
      {{"t1", std::nullopt}, "send the project the tab belongs to (?project=...): tab ids repeat across projects"},
      {{"t1", std::string(129, 'p')},
       "'" + std::string(129, 'p') + "' is not a project id (letters, digits, _ and -, at most 128)"},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(refusal(tu::tab_key(in.first, in.second)), want) << in.first;

  // Runs of whitespace, line breaks included, shrink to one space, and the ends are trimmed.
  EXPECT_EQ(tu::clean_text("  two\n  words\t", 200), "two words");
  // Invisible, direction-changing and control characters act as separators, so the words around
  // them do not fuse. The one at the end is trimmed away.
  EXPECT_EQ(tu::clean_text("a\u200Bb\u202Ec\x7f", 200), "a b c");
  // The limit counts characters, not bytes: the two letters kept take four bytes in UTF-8.
  EXPECT_EQ(tu::clean_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");

  std::vector<tu::PendingIn> twelve(12, prompt("x"));
  // The ids must differ, because prompts with the same id collapse into one and would blur what
  // the limit counts.
  for (int i = 0; i < 12; ++i) twelve[i].id = "p" + std::to_string(i);
  EXPECT_TRUE(tu::check_pending(twelve, T0));
  twelve.push_back(prompt("p12"));
  EXPECT_EQ(refusal(tu::check_pending(twelve, T0)), "pending holds at most 12 prompts, not 13");
  // Each bad prompt is sent after a good one, so the table also shows that one bad entry refuses
  // the whole list. An unknown kind is quoted only up to 24 characters: 30 go in and 24 come back.
  const std::pair<tu::PendingIn, std::string> bad[] = {
      {prompt(" \t "), "a pending prompt needs an id"},
      {prompt("a", "t", "Ask"), "a pending prompt's kind is ask, permission or plan, not 'Ask'"},
      {prompt("a", "t", std::string(30, 'k')),
       "a pending prompt's kind is ask, permission or plan, not '" + std::string(24, 'k') + "'"},
      {prompt("a", "\n"), "a pending prompt needs a title"},
  };
  for (const auto& [in, want] : bad) EXPECT_EQ(refusal(tu::check_pending({prompt("ok"), in}, T0)), want);

  // Four prompts go in and three come out. "a b" and "  a  b " clean to the same id, and the first
  // one wins. A blank detail becomes none, and the agent is trimmed.
  auto first = prompt("a b", "first");
  first.detail = "  ";
  first.agent = " claude ";
  first.at = T0 + 1000;
  auto dup = prompt("  a  b ", "second");
  auto late = prompt("c", "later");
  // A time 25 hours ahead, like the zero below, is not believed: the prompt stays but loses its
  // time. One second ahead, as in the first prompt, is accepted.
  late.at = T0 + 25 * 3600 * 1000;
  auto zero = prompt("d");
  zero.at = 0;
  auto kept = tu::check_pending({first, dup, late, zero}, T0);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ((*kept)[0], (tu::PendingPrompt{"a b", "ask", "first", std::nullopt, "claude", T0 + 1000}));
  EXPECT_EQ((*kept)[1].at, std::nullopt);
  EXPECT_EQ((*kept)[2].at, std::nullopt);
  // An absent detail is left out of this JSON altogether, unlike the tab view, which writes null.
  EXPECT_EQ(json::write(tu::prompt_json((*kept)[0])),
            R"({"id":"a b","kind":"ask","title":"first","agent":"claude","at":1800000001000})");
}

// One registry serves the whole test, so each step starts from what the earlier ones left. Where
// the time goes back to T0, it is because width and pending carry stamps of their own.
TEST(TabUi, WishesReportsAndBelief) {
  tu::TabUiRegistry r;
  const std::string k = "p1/t1";
  auto v = tu::view_tab(r, k, false, T0);
  EXPECT_EQ(json::write(tu::view_json(v)),
            R"({"tab":"t1","project":"p1","want":null,"wantAt":null,"shown":null,"shownAt":null,"note":null,)"
            R"("seenAt":null,"columns":null,"limit":null,"docked":null,"columnsAt":null,"pending":[],)"
            R"("pendingAt":null,"rev":0,"updatedAt":0})");
  EXPECT_TRUE(r.entries.empty());  // a plain read creates nothing
  // The flag marks the read as a sighting: it creates the entry and stamps seen_at, but leaves rev
  // alone, since nothing a reader would redraw has changed.
  v = tu::view_tab(r, k, true, T0);
  EXPECT_EQ(v.seen_at, T0);
  EXPECT_EQ(v.rev, 0u);

  // A report made before the wish does not clear it; one after it does.
  tu::apply_wish(r, k, std::nullopt, true, std::nullopt, T0);
  v = tu::apply_wish(r, k, tu::Want::Show, std::nullopt, std::nullopt, T0 + 10);
  EXPECT_EQ(v.want, tu::Want::Show);
  v = tu::apply_wish(r, k, std::nullopt, true, std::nullopt, T0 + 20);
  EXPECT_EQ(v.want, std::nullopt);
  // Report, wish and report each added one; the sighting before them added none.
  EXPECT_EQ(v.rev, 3u);
  // A wish and a report in one call: hide is wished and the pane is already reported as not shown,
  // so the wish is met at once and never stays.
  v = tu::apply_wish(r, k, tu::Want::Hide, false, std::string(" two\n words  "), T0 + 30);
  EXPECT_EQ(v.want, std::nullopt);
  EXPECT_EQ(v.note, "two words");
  // A report that brings no note clears the earlier one.
  v = tu::apply_wish(r, k, std::nullopt, true, std::nullopt, T0 + 40);
  EXPECT_EQ(v.note, std::nullopt);
  // A wish reads as gone two minutes on.
  tu::apply_wish(r, k, tu::Want::Hide, std::nullopt, std::nullopt, T0 + 50);
  // The limit is inclusive: at exactly 120000 ms the wish still stands, and one millisecond later
  // it is gone.
  EXPECT_EQ(tu::view_tab(r, k, false, T0 + 50 + 120000).want, tu::Want::Hide);
  EXPECT_EQ(tu::view_tab(r, k, false, T0 + 50 + 120001).want, std::nullopt);

  // Width: docked alone is a report; it is believed ten minutes.
  v = tu::apply_width_report(r, k, tu::WidthReport{std::nullopt, std::nullopt, false}, T0);
  // No column count was sent, yet columns_at is stamped, because docked belongs to the same
  // report.
  EXPECT_EQ(v.columns_at, T0);
  EXPECT_EQ(v.docked, false);
  EXPECT_EQ(tu::view_tab(r, k, false, T0 + 600001).columns_at, std::nullopt);

  // Pending: believed 45 s; a re-report changes nothing but its stamp; only
  // id, kind, title, detail and agent count as a change.
  auto list = *tu::check_pending({prompt("q1")}, T0);
  auto [v1, changed1] = tu::apply_pending(r, k, list, T0);
  EXPECT_TRUE(changed1);
  const auto rev = v1.rev;
  // Only the prompt's time differs here, and that does not count as a change, so rev must stay as
  // it was.
  list[0].at = T0 + 5;
  auto [v2, changed2] = tu::apply_pending(r, k, list, T0 + 40000);
  EXPECT_FALSE(changed2);
  EXPECT_EQ(v2.rev, rev);
  // The unchanged report at T0 + 40000 renewed the stamp, so the list is believed until T0 + 85000
  // inclusive. Counted from the first report, it would have ended at T0 + 45000.
  EXPECT_EQ(tu::list_waiting_tabs(r, "p1", T0 + 40000 + 45000).size(), 1u);
  EXPECT_TRUE(tu::list_waiting_tabs(r, "p1", T0 + 40000 + 45001).empty());
  // The project is compared whole: "p" must not pick up the tabs of "p1" just because the key
  // begins with it.
  EXPECT_TRUE(tu::list_waiting_tabs(r, "p", T0 + 40000).empty());
  list[0].detail = "more";
  EXPECT_TRUE(tu::apply_pending(r, k, list, T0 + 40001).second);
  // Emptying a list that is still believed is a change, since the tab stops waiting.
  EXPECT_TRUE(tu::apply_pending(r, k, {}, T0 + 40002).second);
  EXPECT_TRUE(tu::list_waiting_tabs(r, "p1", T0 + 40002).empty());
  // A list no longer believed: an empty report is no change, a list is.
  EXPECT_FALSE(tu::apply_pending(r, k, {}, T0 + 100000).second);
}

// begin_action answers whether an action may start now, and on success holds the tab against the
// next one. Its last argument is how long the action runs, in milliseconds.
TEST(TabUi, HoldsAndRoom) {
  tu::TabUiRegistry r;
  EXPECT_FALSE(tu::begin_action(r, "p/t", T0, 250));  // no entry
  tu::view_tab(r, "p/t", true, T0);
  EXPECT_TRUE(tu::begin_action(r, "p/t", T0, 250));
  EXPECT_FALSE(tu::begin_action(r, "p/t", T0 + 100, 250));
  // The first action ran until T0 + 250. With no width report at all its hold still runs out, so a
  // silent pane cannot block the tab for good.
  EXPECT_TRUE(tu::begin_action(r, "p/t", T0 + 750, 250));
  // A width report after the action ended releases the hold; one before does not.
  tu::apply_width_report(r, "p/t", tu::WidthReport{58, std::nullopt, true}, T0 + 800);
  EXPECT_FALSE(tu::begin_action(r, "p/t", T0 + 900, 90));
  // The second action began at T0 + 750 and runs 250 ms, so it ends at T0 + 1000. The report at T0
  // + 800 came too early to show its outcome; this one arrives just at the end and frees the tab.
  tu::apply_width_report(r, "p/t", tu::WidthReport{40, std::nullopt, true}, T0 + 1000);
  EXPECT_TRUE(tu::begin_action(r, "p/t", T0 + 1000, 90));

  // 256 tabs: the 257th drops the one touched longest ago.
  tu::TabUiRegistry full;
  // All the touches carry the same time, so the order of dropping must come from the order of the
  // calls, not from the clock.
  for (int i = 0; i < 256; ++i) tu::view_tab(full, "p/t" + std::to_string(i), true, T0);
  // A plain read creates no entry, but on an existing one it counts as a touch.
  tu::view_tab(full, "p/t0", false, T0);  // touched again: t1 is the oldest now
  tu::apply_wish(full, "p/new", tu::Want::Show, std::nullopt, std::nullopt, T0);
  EXPECT_EQ(full.entries.size(), 256u);
  EXPECT_TRUE(full.entries.contains("p/t0"));
  EXPECT_FALSE(full.entries.contains("p/t1"));
  // A dropped tab reads like one never seen: the plain read gives a blank view and does not bring
  // the entry back.
  EXPECT_EQ(tu::view_tab(full, "p/t1", false, T0).seen_at, std::nullopt);
}

TEST(TabUi, PromptIsFree) {
  // An idle screen: the prompt row holds only its mark, and the hint below it does not count as
  // typed text.
  const std::vector<std::string> screen = {"Claude Code", "", "\u276F ", "  ? for shortcuts"};
  // Row and col are the cursor's position, both counted from 0. A want of none means the prompt is
  // free to type into.
  struct Case {
    std::vector<std::string> rows;
    std::uint64_t row, col;
    std::optional<std::string> want;
  };
  // Text from the cursor onwards is a placeholder, so column 2 passes while column 5, with "Try"
  // before it, is refused. A cursor on another row cannot vouch for a placeholder, so all text on
  // the prompt row counts as typed. Digits and a dot after the mark mean a numbered choice; "a."
  // does not. A mark with no space after it is no prompt at all.
  const Case cases[] = {
      {screen, 2, 2, std::nullopt},
      {{"", "\u276F Try \"fix lint\""}, 1, 2, std::nullopt},  // a placeholder after the cursor
      {{"", "\u276F Try \"fix lint\""}, 1, 5, "there is something typed in the prompt"},
      {{"", "  \u276F hello"}, 0, 0, "there is something typed in the prompt"},
      {{"", "\u276F 2. No"}, 1, 2, "the program is asking a question that wants a key"},
      {{"", "> 1.. Yes"}, 1, 2, "the program is asking a question that wants a key"},
      {{"", "> a. Yes"}, 0, 0, "there is something typed in the prompt"},
      {{"$ ls", ">not a prompt"}, 1, 0, "REZ cannot see the program's prompt on this screen"},
      // The lowest prompt row counts.
      {{"\u276F old", "\u276F "}, 1, 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tu::prompt_refusal(c.rows, c.row, c.col), c.want) << c.rows.back();
}

TEST(TabUi, DividerAndDrag) {
  // Columns count from 1, as in terminal mouse reports: the bar after three letters is at 4.
  // Column 0 and columns past the end of the row are answered with false.
  EXPECT_TRUE(tu::divider_at("abc\u2502", 4));
  EXPECT_FALSE(tu::divider_at("abc\u2502", 3));
  EXPECT_FALSE(tu::divider_at("abc\u2502", 0));
  EXPECT_FALSE(tu::divider_at("ab", 4));
  // Each of these characters takes one cell, so the bar is at column 4 although eight bytes come
  // before it.
  EXPECT_TRUE(tu::divider_at("\u00e9\u2500\u273B\u2502", 4));
  EXPECT_FALSE(tu::divider_at("\u2705b\u2502", 3));  // a wide pictograph: columns cannot be trusted
  EXPECT_FALSE(tu::divider_at("\u4e2db\u2502", 3));

  // 150 columns, a pane of 58 to 40: the divider at 92, the drag to 110,
  // rows tried 12, 13, 11, ... among 2 to 17 only.
  const std::string line = std::string(91, ' ') + "\u2502";
  std::vector<std::string> rows(24, "");
  rows[17] = line;
  // The divider's column is the terminal's width less the pane's: 150 - 58 = 92 now and 150 - 40 =
  // 110 after the drag. The 91 spaces put the bar at column 92. The vector's row 17 comes back as
  // 18, because the span counts rows from 1.
  EXPECT_EQ(*tu::divider_drag_span(150, 58, 40, rows, 24), (tu::DividerSpan{18, 92, 110}));
  rows[17].clear();
  // Rows 18 and 1 lie just outside the range tried, so a bar there is not used even though its
  // column is right.
  rows[18] = line;
  rows[1] = line;
  EXPECT_EQ(refusal(tu::divider_drag_span(150, 58, 40, rows, 24)),
            "the pane's divider is not where the pane's width says it is (the pane moved a moment ago: try again)");
  rows[11] = rows[13] = line;
  EXPECT_EQ(tu::divider_drag_span(150, 58, 40, rows, 24)->row, 14u);  // 13 is tried before 11
  // A pane as wide as the terminal would put the divider at column 0, so both the present width
  // and the wanted one must be smaller than 150.
  EXPECT_EQ(refusal(tu::divider_drag_span(150, 150, 40, rows, 24)),
            "the pane's width (150) does not fit a terminal 150 columns wide");
  EXPECT_EQ(refusal(tu::divider_drag_span(150, 58, 150, rows, 24)), "150 columns do not fit a terminal 150 columns wide");

  // Mouse reports in the SGR form: a press at the start, motion with code 32, then a release
  // marked by the small m. The 18 columns are covered in quarters of 4.5, with fractions cut
  // towards the start: 96, 101, 105, 110.
  EXPECT_EQ(tu::drag_reports(92, 110, 13),
            (std::vector<std::string>{"\x1b[<0;92;13M", "\x1b[<32;96;13M", "\x1b[<32;101;13M", "\x1b[<32;105;13M",
                                      "\x1b[<32;110;13M", "\x1b[<0;110;13m"}));
  // Leftwards the fractions are cut towards the start too: quarters of 2.5 from 80 give 78, 75, 73
  // and 70.
  EXPECT_EQ(tu::drag_reports(80, 70, 12),
            (std::vector<std::string>{"\x1b[<0;80;12M", "\x1b[<32;78;12M", "\x1b[<32;75;12M", "\x1b[<32;73;12M",
                                      "\x1b[<32;70;12M", "\x1b[<0;70;12m"}));
  // Quarters of a single column would repeat column 40, so those motions are dropped and one move
  // remains.
  EXPECT_EQ(tu::drag_reports(40, 41, 5), (std::vector<std::string>{"\x1b[<0;40;5M", "\x1b[<32;41;5M", "\x1b[<0;41;5m"}));
}

// The bodies as they are read and written back: closed key sets, the
// prompt's three required keys, the array forms with every value.
TEST(TabUi, BodyForms) {
  // Object keys may come in any order and are written back in a fixed one, with null for what was
  // absent. A pending of null and an empty list stay distinct: no report against a report of no
  // prompts. The array form needs all seven values. A missing field is placed at the closing brace
  // of its object, an unknown one at the end of its key: "Want" ends at column 7.
  struct Case {
    std::string text, answer;  // written back, or the reader's message
  } cases[] = {
      {R"({"pending":[{"id":"a","kind":"ask","title":"T","at":5}],"want":"show"})",
       R"({"want":"show","shown":null,"note":null,"columns":null,"limit":null,"docked":null,)"
       R"("pending":[{"id":"a","kind":"ask","title":"T","detail":null,"agent":null,"at":5}]})"},
      {R"(["hide",true,null,80,120,false,[]])",
       R"({"want":"hide","shown":true,"note":null,"columns":80,"limit":120,"docked":false,"pending":[]})"},
      {"{}", R"({"want":null,"shown":null,"note":null,"columns":null,"limit":null,"docked":null,"pending":null})"},
      {R"({"pending":[{"kind":"ask","title":"T"}]})", "missing field `id` at line 1 column 38"},
      {R"({"pending":[{"id":"a","title":"T"}]})", "missing field `kind` at line 1 column 34"},
      {R"({"pending":[{"id":"a","kind":"ask"}]})", "missing field `title` at line 1 column 35"},
      {R"({"pending":[{"id":"a","kind":"ask","title":"T","priority":1}]})",
       "unknown field `priority`, expected one of `id`, `kind`, `title`, `detail`, `agent`, `at` at line 1 column 57"},
      {R"({"Want":"show"})",
       "unknown field `Want`, expected one of `want`, `shown`, `note`, `columns`, `limit`, `docked`, `pending` at line 1 "
       "column 7"},
      {R"({"columns":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 16"},
      {R"({"pending":[{"id":"a","kind":"ask","title":"T","at":1.5}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 55"},
      {R"(["show",true])", "invalid length 2, expected struct PutBody with 7 elements at line 1 column 13"},
      {R"({"pending":[["a","ask","T"]]})", "invalid length 3, expected struct PendingIn with 6 elements at line 1 column 27"},
  };
  for (const auto& c : cases) {
    auto r = json::read<tu::PutBody>(c.text);
    // Both outcomes become text, so a body that is wrongly accepted shows up as its JSON in the
    // failure.
    EXPECT_EQ(r ? json::write(json::to_value(*r)) : r.error().text(), c.answer) << c.text;
  }
  // The array form holds for a body of one field too. The reader only checks that the number fits
  // its type; the range of 23 to 400 is a matter for the route.
  EXPECT_EQ(json::read<tu::WidthBody>("[120]")->columns, 120);
  EXPECT_EQ(json::read<tu::WidthBody>(R"({"columns":80,"rows":2})").error().text(),
            "unknown field `rows`, expected `columns` at line 1 column 20");
  EXPECT_EQ(json::read<tu::WidthBody>("[]").error().text(),
            "invalid length 0, expected struct WidthBody with 1 element at line 1 column 2");
}
