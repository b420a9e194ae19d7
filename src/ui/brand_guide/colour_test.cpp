// The colour arithmetic: role keys, hex reading, contrast and the text
// colour, the dark test's boundary, and a corpus palette made a project's.
#include "ui/brand_guide/colour.hpp"

#include <gtest/gtest.h>

namespace rez::colour_roles {
namespace {

using project::Swatch;

TEST(ColourRoles, RoleKeysFoldCaseModeAndAliases) {
  const std::pair<const char*, const char*> cases[] = {
      {" Primary-DARK ", "action-dark"}, {"primary", "action"}, {"Ink", "text"},        {"foreground-light", "text-light"},
      {"card", "surface"},               {"error", "danger"},  {"destructive", "danger"}, {"my-accent", "my-accent"},
      {"accent-dim", "accent-dim"},      {"", ""},
  };
  for (auto [role, key] : cases) EXPECT_EQ(role_key(role), key) << role;
}

TEST(ColourRoles, HexReadingAndContrast) {
  EXPECT_FALSE(parse_hex("#12345"));
  EXPECT_FALSE(parse_hex("123456"));
  EXPECT_FALSE(parse_hex("#12g456"));
  auto abc = parse_hex(" #abc ");
  auto full = parse_hex("#aabbcc80");
  ASSERT_TRUE(abc && full);
  EXPECT_DOUBLE_EQ(abc->r, full->r);
  EXPECT_DOUBLE_EQ(abc->b, full->b);
  EXPECT_NEAR(*contrast_ratio("#000000", "#ffffff"), 21.0, 1e-9);
  EXPECT_DOUBLE_EQ(*contrast_ratio("#777777", "#ffffff"), *contrast_ratio("#ffffff", "#777777"));
  EXPECT_FALSE(contrast_ratio("#zzz", "#fff"));
  EXPECT_EQ(foreground_for("#ffffff"), "#0b0b0d");
  EXPECT_EQ(foreground_for("#101010"), "#fafafa");
  EXPECT_EQ(foreground_for("nonsense"), "#fafafa");
}

TEST(ColourRoles, DarkIsBackgroundLuminanceBelowThreshold) {
  EXPECT_TRUE(is_dark({{"Bg", "#000000", "background", {}}}));
  EXPECT_FALSE(is_dark({{"Bg", "#ffffff", "background", {}}}));
  EXPECT_FALSE(is_dark({{"Bg", "#000000", std::nullopt, {}}}));  // no role, not found
  EXPECT_FALSE(is_dark({{"Bg", "#12345", "background", {}}}));
}

TEST(ColourRoles, CorpusPaletteGetsSurfaceAndTheOtherModeDerived) {
  auto out = swatches_from_palette({{"Paper", "#FFFFFF", "Background", {}},
                                    {"Ink", "#111111", "foreground", {}},
                                    {"Go", "#0055FF", "Primary", {}}});
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[1].role, "text");
  EXPECT_EQ(out[2].role, "action");
  EXPECT_FALSE(out[0].note);
  EXPECT_EQ(out[3].name, "Surface");
  EXPECT_EQ(out[3].hex, "#FFFFFF");
  EXPECT_EQ(out[3].role, "surface");
  EXPECT_TRUE(out[3].note);
  // A light palette whose text is near black: that text is the dark page.
  EXPECT_EQ(out[4].name, "Background (dark)");
  EXPECT_EQ(out[4].hex, "#111111");
  EXPECT_EQ(out[5].role, "text-dark");
  EXPECT_EQ(out[5].hex, "#FFFFFF");
  EXPECT_EQ(out[6].name, "Surface (dark)");
  EXPECT_EQ(out[6].hex, "#1F1F1F");  // 6% of the way from #111111 to white
  // Text that is not near black gives the fixed dark page.
  auto grey = swatches_from_palette({{"Paper", "#FFFFFF", "background", {}}, {"Ink", "#555555", "text", {}}});
  EXPECT_EQ(grey[3].hex, "#0B0B0D");
  EXPECT_EQ(out[7].role, "muted-dark");
  EXPECT_EQ(out[8].role, "border-dark");
  for (std::size_t i = 4; i < out.size(); ++i) EXPECT_TRUE(out[i].note) << i;

  // A moded background of the other mode, or no text: nothing derived.
  EXPECT_EQ(swatches_from_palette({{"Bg", "#fff", "background", {}}, {"T", "#000", "text", {}},
                                   {"Bd", "#000", "background-dark", {}}, {"C", "#eee", "card", {}}})
                .size(),
            4u);
  EXPECT_EQ(swatches_from_palette({{"Bg", "#fff", "background", {}}}).size(), 2u);
}

}  // namespace
}  // namespace rez::colour_roles
