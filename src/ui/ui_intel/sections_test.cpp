// The guide section texts of a corpus style and a UX guideline.
#include "ui/ui_intel/sections.hpp"

#include <gtest/gtest.h>

namespace rez::ui_intel {
namespace {

// The name and the prompt keywords are filled in only to show that they stay out of the body.
TEST(UiIntelSections, StyleBodyBlocksInOrderEachOnlyWhenGiven) {
  Style s;
  s.id = "style-9";
  s.name = "Never shown";
  s.promptKeywords = "never shown either";
  s.keywords = "  flat, bold ";
  s.bestFor = "dashboards";
  // A no-break space counts as white space when trimming, so this value is blank and the effects
  // block goes, label included.
  s.effects = " \u00a0 ";
  // Covers commas between items, a doubled comma, and a last ballot box with nothing after it,
  // which must not make an empty line.
  s.checklist = "\u2610 Contrast checked, \u2610 Focus visible,, \u2610";
  s.variables = " --radius: 0, --shadow: none ";
  s.type = "General";
  EXPECT_EQ(style_section_body(s),
            "flat, bold\n\n**Best for:** dashboards\n\n**Checklist**\n- Contrast checked\n- Focus visible"
            "\n\n**Design tokens**\n```\n--radius: 0, --shadow: none\n```\n\n_Source: UI UX Pro Max style \u00b7 "
            "General._");

  Style bare;
  bare.doNotUseFor = "print";
  // Without a ballot box the whole text becomes one item, less its closing comma.
  bare.checklist = "A plain sentence,";
  EXPECT_EQ(style_section_body(bare), "\n\n**Not for:** print\n\n**Checklist**\n- A plain sentence\n\n_Source: UI UX "
                                      "Pro Max style \u00b7 ._");
  // Each piece here comes down to nothing once blanks and commas are cut, so the heading must go
  // too.
  bare.checklist = "\u2610 , \u2610,,  ";
  EXPECT_EQ(style_section_body(bare).find("Checklist"), std::string::npos);
}

TEST(UiIntelSections, GuidelineBodyWithEveryPartAndWithout) {
  Guideline g;
  g.description = " Keep tap targets large ";
  g.do_ = "44px";
  g.dont = "tiny links";
  g.good = "<button class=big>";
  g.bad = "never shown";
  // This value and the bad example are set but absent from the expected body.
  g.zevireru = "Mobile";
  g.category = "Touch";
  g.severity = "High";
  EXPECT_EQ(guideline_section_body(g),
            "Keep tap targets large\n\n**Do:** 44px\n\n**Don't:** tiny links\n\n```\n<button class=big>\n```\n\n"
            "_Source: Rez UX guidelines \u00b7 Touch \u00b7 severity High._");
  Guideline plain;
  plain.description = "Only this";
  EXPECT_EQ(guideline_section_body(plain), "Only this\n\n\n_Source: Rez UX guidelines \u00b7  \u00b7 severity ._");
}

}  // namespace
}  // namespace rez::ui_intel
