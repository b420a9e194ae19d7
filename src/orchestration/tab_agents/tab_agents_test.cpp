/*
 * Pins the names, lookups and texts of tab agents by exact value, so a change in wording, order or
 * limits shows up here. The first tests cover pure functions: seat names, view ids, filters, and
 * the lines that go into the "Where you are" block. That block is then compared whole, with the
 * current time passed in as a number so the ages stay fixed. The last tests write real files into
 * temporary folders to check the excerpt limit and the function section, which reads the disk. No
 * state passes between tests, but the function-folder test adds folders step by step, so the order
 * of its checks matters.
 */
#include "orchestration/tab_agents/tab_agents.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "v2/project_records/records.hpp"

namespace rez::tab_agents {
namespace {

// Table of project and view ids with the slug each must start with. Runs of other characters
// become one dash, letters are lowered, and a leading digit gets "a-" in front, so "1abc" gives
// "a-1abc-x-". The last row is long enough to force the cut to 32 characters, so only its first
// letters are checked.
TEST(TabAgentNames, TheServerNamesEverySeatTheSameShortWay) {
  struct Case {
    std::string project, view;
    std::string starts;  // the slug part
  } cases[] = {
      {"p1", "plan", "p1-plan-"},
      {"My Proj", "Plan Tab!", "my-proj-plan-tab-"},
      {"1abc", "x", "a-1abc-x-"},
      {"p1", "orch:orc_0123456789ab", "p1-orch-orc-0123456789ab-"},
      {std::string(60, 'q'), "view", "qqqq"},
  };
  for (const auto& c : cases) {
    const auto n = name_for(c.project, c.view);
    EXPECT_LE(n.size(), 32u) << n;
    EXPECT_TRUE(n.starts_with(c.starts)) << n;
    // The name must depend on the two ids alone, because a second call has to find the same seat
    // again.
    EXPECT_EQ(n, name_for(c.project, c.view));
    EXPECT_TRUE(n.front() >= 'a' && n.front() <= 'z') << n;
    for (char ch : n) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') << n;
  }
  // The hash tells apart ids whose slugs meet, and survives the cut.
  EXPECT_NE(name_for("a b", "c"), name_for("a", "b c"));
  // Both slugs are the same long run of q and the views differ only at the very end, so the names
  // can differ only if the hash is taken from the full ids and kept when the slug is cut.
  EXPECT_NE(name_for(std::string(60, 'q'), "view1"), name_for(std::string(60, 'q'), "view2"));
  // "p1" NUL "plan" as UTF-16 units, 31-multiplier, wrapping 32-bit, base 36.
  std::uint32_t h = 0;
  // The NUL is added as a char because a string literal would end at it. It keeps the two ids
  // apart in the hash: without it "a b" with "c" and "a" with "b c" could be told apart only by
  // where the space falls.
  for (char ch : std::string("p1") + '\0' + "plan") h = h * 31 + static_cast<unsigned char>(ch);
  std::string b36;
  for (std::uint32_t x = h; x; x /= 36) b36.insert(b36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36]);
  EXPECT_EQ(name_for("p1", "plan"), "p1-plan-" + b36);
}

// Only the opening of the task text is fixed here; the folder path goes in the brackets and the
// function name in backticks.
TEST(TabAgentNames, AFunctionFoldersTask) {
  EXPECT_TRUE(function_task("tools/x", "x").starts_with(
      "Convert this folder (tools/x) into a REZ function named `x`: inspect what is already there"));
}

// An orchestration id counts only as "orch:orc_" plus exactly twelve lower-case hex digits. The
// refused rows have upper case, eleven digits, thirteen digits, and no "orch:" prefix.
TEST(TabAgentViews, BuiltInViewsAndLookups) {
  struct Case {
    std::string id;
    bool orch;
  } orch_cases[] = {{"orch:orc_0123456789ab", true}, {"orch:orc_0123456789AB", false},
                    {"orch:orc_0123456789a", false}, {"orch:orc_0123456789abc", false}, {"orc_0123456789ab", false}};
  for (const auto& c : orch_cases) EXPECT_EQ(orch_scope_id(c.id).has_value(), c.orch) << c.id;
  EXPECT_EQ(*orch_scope_id("orch:orc_0123456789ab"), "orc_0123456789ab");

  // A prefix with nothing after it names no view, and "plan" is no built-in, so it can come only
  // from a layout.
  EXPECT_FALSE(builtin_view("canvas:"));
  EXPECT_FALSE(builtin_view("function:"));
  EXPECT_FALSE(builtin_view("plan"));
  auto orch = builtin_view("orch:orc_0123456789ab");
  // ASSERT rather than EXPECT, since the next line dereferences the result and must not run on an
  // empty one.
  ASSERT_TRUE(orch);
  EXPECT_TRUE(orch->hidden);
  auto search = builtin_view("kg-search");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->label, "Ask the project");
  EXPECT_EQ(search->widgets.at(0).id, "kg-search-agent");
  EXPECT_EQ(search->section.value_or(""), "knowledge");

  // The layout's own view wins over the built-in one; a layout view of a
  // built-in id without a panel is refused.
  layout::View own;
  own.id = "kg-search";
  own.label = "Own search";
  layout::Widget w;
  w.id = "mine";
  w.component = "agent-panel";
  own.widgets = {w};
  layout::View bare;
  bare.id = "canvas:c1";
  std::vector<layout::View> views = {own, bare};
  EXPECT_EQ(find_view(views, "kg-search").value().widget.id, "mine");
  // Being listed in the layout is enough to stop the built-in fallback, so "canvas:c1" fails for
  // lack of a panel, while the unlisted "canvas:c2" on the next line gets the built-in Canvas
  // view.
  EXPECT_EQ(find_view(views, "canvas:c1").error(), "view 'canvas:c1' has no agent-panel widget");
  EXPECT_EQ(find_view(views, "canvas:c2").value().view.label, "Canvas");
  EXPECT_EQ(find_view(views, "zzz").error(), "no such view 'zzz' in this project's layout");

  std::vector<layout::SectionSpec> sections;
  // Adds what is missing to both lists in place. Two views go in and three come out: the layout's
  // "kg-search" keeps its slot, "kg-code-map" is appended at index 2, and the section they need is
  // created.
  add_builtin_views(views, sections);
  ASSERT_EQ(views.size(), 3u);  // kg-search was there already
  EXPECT_EQ(views[2].id, "kg-code-map");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].label, "Knowledge");
}

// Each filter matches exactly and with case. A name must be a string under "name" in an object, so
// numbers, bare strings and null are refused without an error. A handoff must be addressed to the
// view and have the status "pending".
TEST(TabAgentViews, TheFiltersOfTheRosterAndTheBrief) {
  struct NameCase {
    const char* value;
    bool named;
  } names[] = {{R"({"name":"p1-plan-x"})", true},  {R"({"name":"p1-plan-X"})", false}, {R"({"name":7})", false},
               {R"({"label":"p1-plan-x"})", false}, {R"("p1-plan-x")", false},           {"null", false}};
  for (const auto& c : names) EXPECT_EQ(has_name(*json::parse(c.value), "p1-plan-x"), c.named) << c.value;

  struct HandoffCase {
    Handoff h;
    bool pending;
  } handoffs[] = {{{"human", "plan", "s", "pending", ""}, true},
                  {{"human", "plan", "s", "delivered", ""}, false},
                  {{"human", "build", "s", "pending", ""}, false},
                  {{"human", "plan", "s", "Pending", ""}, false}};
  for (const auto& c : handoffs) EXPECT_EQ(pending_for(c.h, "plan"), c.pending) << c.h.to << " " << c.h.status;

  // False for the view itself and for a well-formed orchestration id; a malformed one counts as
  // some other scope, and so does an empty string.
  struct ScopeCase {
    const char* scope;
    bool other;
  } scopes[] = {{"plan", false},
                {"build", true},
                {"orch:orc_0123456789ab", false},
                {"orch:orc_0123456789AB", true},
                {"orch:orc_0123456789a", true},
                {"", true}};
  for (const auto& c : scopes) EXPECT_EQ(other_than_orchestration(c.scope, "plan"), c.other) << c.scope;
}

// The task wins when it has text after trimming; a blank one falls through to the role. From the
// role comes the first sentence of the first paragraph with whitespace collapsed, or the whole
// paragraph if no sentence ends in it. A role that opens with a blank line has an empty first
// paragraph and gives nothing.
TEST(TabAgentBlock, ObjectiveAndProcessLines) {
  struct Case {
    std::optional<std::string> task, role;
    std::optional<std::string> want;
  } cases[] = {
      {"  Plan the release  ", std::nullopt, "Plan the release"},
      {"   ", "Keep the   plan\nfresh. Then more.", "Keep the plan fresh."},
      {std::nullopt, "No mark here\nat all\n\nSecond paragraph.", "No mark here at all"},
      {std::nullopt, "\n\nStarts empty.", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(objective(c.task, c.role), c.want) << c.task.value_or("-");

  // Without stages there is no line at all; the block writes its own "no process document"
  // instead.
  EXPECT_FALSE(process_line({}, "plan"));
  std::vector<Stage> stages = {{"Shape", "shape", Stage::State::Done},
                               {"Plan", "plan", Stage::State::Current},
                               {"Build", std::nullopt, Stage::State::Waiting}};
  EXPECT_EQ(process_line(stages, "plan").value(), "Shape \xE2\x9C\x93 \xC2\xB7 Plan \xE2\x97\x8F (you) \xC2\xB7 Build \xE2\x97\x8B");
}

// Compares the whole block, so labels, separators and line order are all fixed. The quiet row
// leaves role and running unset to show the "(no role)" and "not started" wording.
TEST(TabAgentBlock, TheBlockReadsAsAgentsAreTold) {
  Block b;
  b.title = "P1";
  b.id = "p1";
  b.tab_label = "Work \xE2\x96\xB8 Plan";
  b.view_id = "plan";
  b.seat = "p1-plan-x";
  Row other;
  other.view_id = "review";
  other.label = "Review";
  other.role = "reviewer";
  other.running = true;
  other.status = "idle";
  Row quiet;
  quiet.view_id = "docs";
  quiet.label = "Docs";
  b.neighbours = {other, quiet};
  b.roster = {other, quiet};
  // Three kinds of sender and time: "review" is in the roster and is shown by its label, "human"
  // and "ghost" are not and keep their raw names, and a time that does not parse is printed as it
  // stands.
  b.handoffs = {{"review", "plan", "look at this", "pending", "2026-01-01T00:00:00Z"},
                {"human", "plan", "and this", "pending", "not a time"},
                {"ghost", "plan", "third", "pending", "2026-01-01T00:00:00Z"}};
  // Two and a half hours after the handoffs, which must read "2h ago" because ages are rounded
  // down.
  const std::int64_t now = *parse_utc_seconds("2026-01-01T02:30:00Z");
  const std::string text = where_you_are(b, now);
  EXPECT_EQ(text,
            "# Where you are\n\n"
            "Project: P1 (p1) \xE2\x80\x94 ; repo none.\n"
            "Your tab: Work \xE2\x96\xB8 Plan (view `plan`). Your seat: `p1-plan-x`.\n"
            "Objective: (not set).\n"
            "Process: no process document\n"
            "Neighbours: Review (reviewer) \xE2\x80\x94 running, idle \xC2\xB7 Docs (no role) \xE2\x80\x94 not started\n"
            "Handoffs for you: [Review, 2h ago] look at this\n"
            "[human, not a time] and this\n"
            "[ghost, 2h ago] third\n" +
                std::string(kRules));
  b.objective = "Ship it!";
  // An objective that ends in its own mark gets no full stop after it.
  EXPECT_NE(where_you_are(b, now).find("Objective: Ship it!\n"), std::string::npos);
}

TEST(TabAgentTexts, AgesAndTimestamps) {
  // The fallback of -1 keeps a refused parse distinct from the valid result 0.
  EXPECT_EQ(parse_utc_seconds("1970-01-01T00:00:00Z").value_or(-1), 0);
  EXPECT_FALSE(parse_utc_seconds("1969-12-31T23:59:59Z"));
  EXPECT_FALSE(parse_utc_seconds("2026-01-01T00:00:00.123Z"));
  EXPECT_FALSE(parse_utc_seconds("2026-01-01T00:00:00+00:00"));
  // The day after a leap day: 10957 days to 2000 plus 31 and 29 make 11017, times 86400 is
  // 951868800.
  EXPECT_EQ(parse_utc_seconds("2000-03-01T00:00:00Z").value_or(-1), 951868800);
  const std::int64_t t0 = 1000000;
  const std::string at = "1970-01-12T13:46:40Z";  // t0
  ASSERT_EQ(parse_utc_seconds(at).value_or(-1), t0);
  // Both sides of each change of unit, in seconds. A time in the future, here five seconds ahead,
  // reads as "just now".
  struct Case {
    std::int64_t age;
    const char* text;
  } cases[] = {{-5, "just now"}, {59, "just now"}, {60, "1m ago"}, {3599, "59m ago"}, {3600, "1h ago"},
               {86399, "23h ago"}, {86400, "1d ago"}};
  for (const auto& c : cases) EXPECT_EQ(relative_age(at, t0 + c.age), c.text) << c.age;
  EXPECT_EQ(relative_age("yesterday", t0), "yesterday");
}

TEST(TabAgentTexts, FileExcerptsAreCutAtEightKibibytes) {
  rez::testing::TempDir d;
  auto put = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed to the reader.
    std::ofstream(d / name, std::ios::binary) << bytes;
    return d / name;
  };
  EXPECT_EQ(file_excerpt(put("exact", std::string(8192, 'a'))).value(), std::string(8192, 'a'));
  EXPECT_EQ(file_excerpt(put("over", std::string(8193, 'a'))).value(),
            std::string(8192, 'a') + "\n\xE2\x80\xA6 (truncated)");
  // A character cut by the limit ends as U+FFFD before the marker.
  auto cut = file_excerpt(put("cut", std::string(8191, 'a') + "\xC3\xA9" + "zz")).value();
  // The two-byte character starts at byte 8192, so the limit keeps only its first byte.
  EXPECT_TRUE(cut.ends_with("a\xEF\xBF\xBD\n\xE2\x80\xA6 (truncated)")) << cut.substr(8180);
  EXPECT_FALSE(file_excerpt(d / "missing"));
}

// The function section over a real code folder: the folder's forms, the
// listing's cut, the capped package.json, the first wrangler configuration
// and the entry points in their order.
TEST(TabAgentFunction, TheSectionOfAFunctionFolder) {
  rez::testing::TempDir root;
  namespace fs = std::filesystem;
  const fs::path code = root / "p1";
  fs::create_directories(code / "w" / "src");
  rez::testing::write_file(code / "w" / "index.js", "x");
  rez::testing::write_file(code / "w" / "src" / "index.ts", "x");
  rez::testing::write_file(code / "w" / "wrangler.toml", "name = \"t\"");
  rez::testing::write_file(code / "w" / "wrangler.json", "{\"name\":\"j\"}");
  rez::testing::write_file(code / "w" / "package.json", std::string(10000, 'p'));
  fs::create_directories(code / "w" / "node_modules" / "left");
  project::Project p;
  p.meta.id = "p1";
  // The brief prints the resolved path, which can differ from the temporary one where that runs
  // through a symlink.
  const std::string canon = fs::canonical(code).string();

  const std::string w = function_brief(root.path(), p, "w", "Not A Slug");
  // The listing shows "node_modules" but not the "left" folder inside it, though "src/index.ts" at
  // the same depth is shown. Both wrangler files exist and only the JSON one is quoted. The
  // heading's literal is split before "2)" because a hex escape would take the 2 as one more
  // digit.
  EXPECT_TRUE(w.starts_with("\n## Function\n\nRepo root: " + canon +
                            "\nFolder: w\nWorker name to give it: `Not A Slug`\n\n"
                            "### Listing (depth \xE2\x89\xA4"
                            "2)\nindex.js\nnode_modules\npackage.json\nsrc\nsrc/index.ts\n"
                            "wrangler.json\nwrangler.toml\n\n### package.json\n```json\n" +
                            std::string(8192, 'p') +
                            "\n\xE2\x80\xA6 (truncated)\n```\n\n### wrangler.json\n```\n{\"name\":\"j\"}\n```\n\n"
                            "Entry-point candidates present: src/index.ts, index.js\n\n### Task\n\n"
                            "Convert this folder (w) into a REZ function named `Not A Slug`"))
      << w;
  EXPECT_TRUE(w.ends_with("and reporting the path.\n"));

  // An empty path and "." both mean the project root. Entry points are looked for in the folder
  // itself, so those under "w" do not count here.
  for (const char* itself : {"", "."}) {
    const std::string b = function_brief(root.path(), p, itself, "fn");
    EXPECT_NE(b.find("\nFolder: .\n"), std::string::npos) << b;
    EXPECT_NE(b.find("Convert this folder (.) into"), std::string::npos);
    EXPECT_NE(b.find("\nEntry-point candidates present: none found\n"), std::string::npos);
  }

  fs::create_directories(code / "many");
  // Numbering from 1000 gives all names the same width, so sorted order is numeric order and the
  // cut after 200 entries falls right after f1199.
  for (int i = 0; i < 250; ++i) rez::testing::write_file(code / "many" / ("f" + std::to_string(1000 + i)), "");
  const std::string many = function_brief(root.path(), p, "many", "m");
  EXPECT_NE(many.find("\nf1199\n\xE2\x80\xA6 (truncated)\n"), std::string::npos);
  EXPECT_EQ(many.find("f1200"), std::string::npos);
  fs::create_directories(code / "empty");
  EXPECT_NE(function_brief(root.path(), p, "empty", "e").find("2)\n(empty)\n"), std::string::npos);

  // A path that leaves the project still gets the section heading but no repo root or listing.
  const std::string out = function_brief(root.path(), p, "../elsewhere", "x");
  EXPECT_TRUE(out.starts_with("\n## Function\n\n")) << out;
  EXPECT_EQ(out.find("Repo root"), std::string::npos) << out;
  // No folder was created for "p2", so its root cannot be resolved and the section says so instead
  // of failing.
  project::Project nowhere;
  nowhere.meta.id = "p2";
  EXPECT_TRUE(function_brief(root.path(), nowhere, "w", "x")
                  .starts_with("\n## Function\n\nCould not resolve the project root: "));
}

}  // namespace
}  // namespace rez::tab_agents
