// Searching the built-in corpora and composing a design system from them.
#include "ui/ui_intel/search.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/json/record.hpp"

namespace rez::ui_intel {
namespace {

// Keeps only the ids, in the order the search returned them, so one comparison checks both which
// entries matched and how they rank. A failed result gives an empty list, so a case that wants ids
// then fails.
template <class T>
std::vector<std::string> found_ids(const Result<std::vector<T>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const T& e : *r) out.push_back(e.id);
  return out;
}

TEST(UiIntelSearch, RanksByWordsFoundThenById) {
  // The search is held as a function from query and limit to ids, so the four searches, whose
  // results have different types, can share one table.
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(std::string_view, std::size_t)> search;
    const char* query;
    std::size_t limit;
    std::vector<std::string> want;
  };
  const auto ux = [](std::string_view q, std::size_t n) { return found_ids(search_ux(q, n)); };
  const auto color = [](std::string_view q, std::size_t n) { return found_ids(search_palettes(q, n)); };
  const auto type = [](std::string_view q, std::size_t n) { return found_ids(search_fonts(q, n)); };
  const auto style = [](std::string_view q, std::size_t n) { return found_ids(search_styles(q, n)); };
  // The repeated-word case traced: the words are mono, mono and sans, so an entry with both scores
  // 3, with mono alone 2, with sans alone 1. That puts font-7 first, font-4 second and the other
  // four after them by id. If a repeat counted once, font-4 would tie with those four and sort
  // after font-3.
  const std::vector<Case> cases{
      {"no words: every entry, ids in byte order", ux, "", 10,
       {"ux-1", "ux-10", "ux-11", "ux-12", "ux-13", "ux-2", "ux-3", "ux-4", "ux-5", "ux-6"}},
      {"only white space is no words", ux, " \t ", 3, {"ux-1", "ux-10", "ux-11"}},
      {"a limit of 0 returns nothing", ux, "", 0, {}},
      {"words found nowhere", ux, "zzzqqq", 10, {}},
      {"ties by id", ux, "motion", 10, {"ux-6", "ux-7"}},
      {"more words found ranks higher, any case", type, "LUXURY Brands", 10, {"font-1", "font-6"}},
      {"a repeated word counts each time", type, "mono mono sans", 10,
       {"font-7", "font-4", "font-1", "font-2", "font-3", "font-5"}},
      {"a swatch's hex is matched", color, "#1e293b", 10, {"pal-1", "pal-4"}},
      {"a term matches inside a word", style, "dash", 10, {"style-1", "style-3"}},
      {"the members not searched are not matched", style, "ballot", 10, {}},
      {"a style's type is matched", style, "bi/analytics", 10, {"style-3"}},
      {"a palette's notes are matched", color, "[accent adjusted", 10, {"pal-1", "pal-6"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.search(c.query, c.limit), c.want) << c.what;
}

TEST(UiIntelSearch, MatchTextsJoinTheSearchedMembersLowerCased) {
  // The expected text shows that lower-casing knows Unicode and looks at context: the first
  // capital sigma becomes σ, while the one that ends the word becomes ς. The id and the swatch
  // names and roles are not in the text.
  Palette p{"pal-x", "Ticketing ΣΑΣ", "Bold", {{"Ink", "#AB12CD", "foreground"}, {"Bg", "#FFFFFF", "background"}}};
  EXPECT_EQ(match_text(p), "ticketing σας bold #ab12cd #ffffff");
  // The id, "Web" and the two examples GOOD and BAD are given so that a text taking in any of them
  // would fail here.
  Guideline g{"ux-x", "Forms", "Labels", "Web", "Desc", "Do it", "Not that", "GOOD", "BAD", "High"};
  EXPECT_EQ(match_text(g), "forms labels desc do it not that high");
}

// With no words in the query, every entry scores 0 and the first of each corpus is taken. The
// guidelines follow the byte order of ids, so ux-10 comes second.
TEST(UiIntelDesignSystem, AnEmptyBriefTakesTheFirstOfEachCorpus) {
  auto ds = design_system("", std::nullopt, 5);
  ASSERT_TRUE(ds) << ds.error().message;
  EXPECT_EQ(ds->style->id, "style-1");
  EXPECT_EQ(ds->palette->id, "pal-1");
  EXPECT_EQ(ds->fonts->id, "font-1");
  std::vector<std::string> rules;
  for (const Guideline& g : ds->guidelines) rules.push_back(g.id);
  EXPECT_EQ(rules, (std::vector<std::string>{"ux-1", "ux-10", "ux-11", "ux-12", "ux-13"}));
  ASSERT_EQ(ds->checklist.size(), 8u);
  EXPECT_EQ(ds->checklist[0], "Grid of 12 columns");
  EXPECT_EQ(ds->checklist[2], "One accent colour");
  // The em dash is spelled as its three UTF-8 bytes; the blank after it ends the last hex escape.
  EXPECT_EQ(ds->checklist[3], "Smooth Scroll \xE2\x80\x94 Use scroll-behavior: smooth on html element");
  const std::string text = json::to_json(*ds);
  // Pins the start of the JSON text: the order of the fields, and a missing stack written as null
  // instead of being left out.
  EXPECT_TRUE(text.starts_with(R"({"query":"","stack":null,"style":{"id":"style-1",)")) << text;
}

TEST(UiIntelDesignSystem, BestMatchesFallbacksAndTheStack) {
  auto ds = design_system("dashboard", std::string("  "), 3);
  ASSERT_TRUE(ds);
  EXPECT_FALSE(ds->stack);  // blank is none
  EXPECT_EQ(ds->style->id, "style-1");
  // Neither pal-4 nor font-2 is the first of its corpus, so both must come from a match and not
  // from the fallback. The style-1 above could come from either.
  EXPECT_EQ(ds->palette->id, "pal-4");
  EXPECT_EQ(ds->fonts->id, "font-2");
  // No guideline speaks of dashboards: the first three in id order.
  ASSERT_EQ(ds->guidelines.size(), 3u);
  EXPECT_EQ(ds->guidelines[2].id, "ux-11");
  auto mobile = design_system("material", std::string("touch"), 15);
  ASSERT_TRUE(mobile);
  EXPECT_EQ(*mobile->stack, "touch");
  EXPECT_EQ(mobile->style->id, "style-4");
  // Asked for 15, it gives the one guideline that matched: a short list of matches is not filled
  // up from the fallback.
  ASSERT_EQ(mobile->guidelines.size(), 1u);
  EXPECT_EQ(mobile->guidelines[0].id, "ux-8");
  EXPECT_LE(mobile->checklist.size(), 16u);
}

TEST(UiIntelDesignSystem, MarkdownRendersEachPresentPiece) {
  // Several values carry blanks at their ends to show that they are trimmed, and the empty ones to
  // show that they leave no line behind.
  DesignSystem ds;
  ds.query = "  a shop ";
  ds.stack = "react";
  ds.style = Style{"style-9", "Flat", "General", " flat, calm ", "", "", "", "", " --r: 0px ", ""};
  ds.palette = Palette{"pal-9", "Shop", " Warm ", {{"Ink", "#111111", "foreground"}}};
  ds.fonts = FontPairing{"font-9", "Duo", "", "Inter", "Lora", "", "", "https://f/css2", ""};
  ds.guidelines = {Guideline{"ux-9", "", " Labels ", "", "", " Label fields ", "", "", "", ""}};
  ds.checklist = {"One", "Two"};
  EXPECT_EQ(design_system_markdown(ds),
            "# Design system for: a shop\nStack: react\n"
            "\n## Style \xE2\x80\x94 Flat (style-9)\nflat, calm\n\nDesign tokens: `--r: 0px`\n"
            "\n## Palette \xE2\x80\x94 Shop (pal-9)\n- Ink `#111111` (foreground)\n\nWarm\n"
            "\n## Type \xE2\x80\x94 Duo (font-9)\nInter headings \xC2\xB7 Lora body\nImport: https://f/css2\n"
            "\n## UX rules to follow\n- **Labels** (ux-9): Label fields\n"
            "\n## Pre-delivery checklist\n- [ ] One\n- [ ] Two\n");
  // With nothing set only the title line is left, ending in a blank after the colon.
  EXPECT_EQ(design_system_markdown(DesignSystem{}), "# Design system for: \n");
}

}  // namespace
}  // namespace rez::ui_intel
