// The light and dark colour sets, their contrast rows and warnings, the CSS
// and Dart brand texts.
#include "ui/brand_guide/theme.hpp"

#include <gtest/gtest.h>

namespace rez::brand_theme {
namespace {

using project::Swatch;
using Palette = std::vector<Swatch>;

// Flattens a set to "name=value" pairs, so one comparison covers the order, the values and the
// absence of other variables.
std::string names(const std::vector<CssVar>& set) {
  std::string out;
  for (const auto& v : set) out += (out.empty() ? "" : " ") + v.name + "=" + v.value;
  return out;
}

TEST(BrandTheme, ColourSetsPerModeAndBase) {
  // light and dark hold the complete expected set of each mode. Roles such as "ink", "card",
  // "primary" and "error" are there to show that they are found as text, surface, action and
  // danger.
  struct Case {
    const char* what;
    Palette palette;
    const char* light;
    const char* dark;
  } cases[] = {
      {"dark base: the light mode has brand colours only",
       {{"Bg", "#000000", "background", {}}, {"A", "#ff0000", "accent", {}}},
       "--primary=#ff0000 --primary-foreground=#0b0b0d --ring=#ff0000 --chart-1=#ff0000",
       "--background=#000000 --foreground=#fafafa --primary=#ff0000 --primary-foreground=#0b0b0d --ring=#ff0000 "
       "--chart-1=#ff0000"},
      {"surface with foreground, moded secondary, action distinct, danger and success",
       {{"Bg", "#ffffff", "background", {}}, {"T", "#111111", "ink", {}}, {"C", "#eeeeee", "card", {}},
        {"A", "#0055ff", "accent", {}}, {"P", "#00aa00", "primary", {}}, {"D", "#cc0000", "error", {}},
        {"S", "#008800", "success", {}}, {"Sd", "#333333", "secondary-dark", {}}},
       "--background=#ffffff --foreground=#111111 --card=#eeeeee --popover=#eeeeee --card-foreground=#111111 "
       "--popover-foreground=#111111 --primary=#0055ff --primary-foreground=#fafafa --ring=#0055ff --chart-1=#0055ff "
       "--secondary=#00aa00 --secondary-foreground=#0b0b0d --chart-2=#00aa00 --destructive=#cc0000 "
       "--success-foreground=#fafafa --success=#008800",
       "--primary=#0055ff --primary-foreground=#fafafa --ring=#0055ff --chart-1=#0055ff --secondary=#333333 "
       "--secondary-foreground=#fafafa --chart-2=#00aa00 --destructive=#cc0000 --success-foreground=#fafafa "
       "--success=#008800"},
      {"action the same text as the accent: no chart-2, no secondary",
       {{"A", "#123456", "accent", {}}, {"P", "#123456", "primary", {}}},
       "--primary=#123456 --primary-foreground=#fafafa --ring=#123456 --chart-1=#123456",
       "--primary=#123456 --primary-foreground=#fafafa --ring=#123456 --chart-1=#123456"},
  };
  for (const auto& c : cases) {
    // The base comes from the palette, as in theme_css, so the first case runs with "dark" and the
    // others with "light".
    const std::string base = base_mode(c.palette);
    EXPECT_EQ(names(css_colour_set(c.palette, base, "light")), c.light) << c.what;
    EXPECT_EQ(names(css_colour_set(c.palette, base, "dark")), c.dark) << c.what;
  }
}

TEST(BrandTheme, ContrastRowsBelowAaOnlyAndTheirWarning) {
  // #777777 on white is 4.48: a row; #767676 on white is 4.54: none.
  auto rows = contrast_rows({{"--foreground", "#777777"}, {"--background", "#ffffff"}, {"--muted", "#12345"}},
                            {{"--foreground", "#767676"}, {"--background", "#ffffff"}});
  // The dark pair passes at 4.54, and the light --muted value has five digits, so no ratio can be
  // computed for it. Only the 4.48 pair is left.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mode, "light");
  EXPECT_DOUBLE_EQ(rows[0].ratio, 4.48);
  EXPECT_EQ(contrast_warning(rows[0]),
            "light mode: --foreground #777777 on --background #ffffff is 4.48:1, below WCAG AA (4.5:1) — choose a "
            "darker or lighter colour in the Branding palette");
  // A hand-made row, to show that the ratio is padded to two decimals while the limit is not.
  ContrastRow r{"dark", "--primary-foreground", "#fafafa", "--primary", "#aaaaaa", 3.2, 4.5};
  EXPECT_NE(contrast_warning(r).find(" is 3.20:1, "), std::string::npos);
}

TEST(BrandTheme, CssTextNeedsAnAccentAndWritesFontsAndImports) {
  project::Branding b;
  // An accent for the dark mode alone does not satisfy the check, which wants a plain swatch.
  b.palette = {{"A", "#0055ff", "accent-dark", {}}};
  auto none = theme_css(b);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoAccent);
  // There is no accent here, but "primary" is found as the action, and that is enough to pass.
  b.palette = {{"Bg", "#ffffff", "background", {}}, {"Go", "#0055ff", "primary", {}}};
  // Each font takes a different path: weights with an import, a system face with a quote in its
  // name, a role outside the table, and a face without weights.
  b.fonts = {{"display", "Open Sans", {"400", "700"}, {}, {}},
             {"body", "Sys\"tem", {}, std::string("System"), {}},
             {"caption", "Skipped", {}, {}, {}},
             {"mono", "JetBrains Mono", {}, {}, {}}};
  auto css = theme_css(b);
  ASSERT_TRUE(css);
  EXPECT_TRUE(css->text.starts_with("/* Written by Rez Zevireru from the Branding tab — edit outside the markers"));
  // Just two families are imported: the source "System" is recognised whatever its case, and the
  // face without weights has no :wght part.
  EXPECT_NE(css->text.find("@import url(\"https://fonts.googleapis.com/css2?family=Open+Sans:wght@400;700&family="
                           "JetBrains+Mono&display=swap\");\n"),
            std::string::npos);
  EXPECT_NE(css->text.find("  --font-heading: \"Open Sans\", ui-sans-serif, system-ui, sans-serif;"), std::string::npos);
  // The system face still gets its variable, with the inner quote removed.
  EXPECT_NE(css->text.find("  --font-body: \"System\", ui-sans-serif"), std::string::npos);
  EXPECT_NE(css->text.find("  --font-code: \"JetBrains Mono\", ui-monospace"), std::string::npos);
  EXPECT_EQ(css->text.find("Skipped"), std::string::npos);
  // The fonts sit in :root only.
  const auto dark = css->text.find(".dark {");
  ASSERT_NE(dark, std::string::npos);
  // The search starts at the .dark block, so the font variables in :root before it do not count.
  EXPECT_EQ(css->text.find("--font-", dark), std::string::npos);
}

TEST(BrandTheme, DartLiteralsAndDeclarations) {
  // These cover six, three, four and eight digits. The last is also trimmed, and its trailing 80
  // moves to the front as the alpha.
  const std::pair<const char*, const char*> ok[] = {
      {"#1e293b", "Color(0xFF1E293B)"}, {"#abc", "Color(0xFFAABBCC)"}, {"#abcd", "Color(0xDDAABBCC)"},
      {" #aabbcc80 ", "Color(0x80AABBCC)"}};
  for (auto [hex, lit] : ok) EXPECT_EQ(dart_colour(hex).value(), lit) << hex;
  // Five digits match none of the four accepted lengths; the message quotes the text as it was
  // given.
  auto bad = dart_colour("#12345");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "palette: '#12345' is not a colour the Dart brand file can hold (#rgb, #rgba, #rrggbb or #rrggbbaa)");
  EXPECT_EQ(dart_const("brandFonts", "BrandFonts", {}), "const brandFonts = BrandFonts();\n");
  EXPECT_EQ(dart_const("a", "B", {"seed: Color(0xFF000000)"}), "const a = B(seed: Color(0xFF000000));\n");
  // Five arguments of 29 characters come to 145 before the separators, well past 80, so each goes
  // on its own line.
  const std::vector<std::string> many(5, "background: Color(0xFF000000)");
  EXPECT_TRUE(dart_const("brandLight", "BrandColors", many).starts_with("const brandLight = BrandColors(\n  background"));

  project::Branding b;
  b.palette = {{"A", "#0055ff", "accent", {}}, {"Bg", "#ffffff", "background", {}}};
  // The blank display family is skipped, which leaves body as the only argument; its quote and
  // dollar sign must come out escaped.
  b.fonts = {{"body", "O'Neil $ans", {}, {}, {}}, {"display", "  ", {}, {}, {}}};
  auto dart = theme_dart(b);
  ASSERT_TRUE(dart);
  EXPECT_NE(dart->find("const brandFonts = BrandFonts(body: 'O\\'Neil \\$ans');"), std::string::npos);
  // The palette has no text swatch, so this is the foreground derived from the white background,
  // upper-cased by dart_colour.
  EXPECT_NE(dart->find("text: Color(0xFF0B0B0D)"), std::string::npos);
  // The accent is still valid, yet one unreadable status colour is enough to refuse the whole Dart
  // text.
  b.palette.push_back({"S", "#12345", "success", {}});
  EXPECT_FALSE(theme_dart(b));
}

}  // namespace
}  // namespace rez::brand_theme
