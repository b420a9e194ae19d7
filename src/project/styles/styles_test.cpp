#include "project/styles/styles.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

project::Swatch swatch(const char* name, const char* hex) { return {name, hex, std::nullopt, std::nullopt}; }
project::FontChoice font(const char* role) { return {role, "Inter", {}, std::nullopt, std::nullopt}; }
project::Branding branding_styles(std::vector<project::Swatch> palette, std::vector<project::FontChoice> fonts) {
  project::Branding b;
  b.palette = std::move(palette);
  b.fonts = std::move(fonts);
  return b;
}

TEST(Styles, HexColours) {
  for (const char* ok : {"#fff", "#FFFFFF", "#ffffff80"}) EXPECT_TRUE(styles::is_hex_colour(ok)) << ok;
  for (const char* bad : {"fff", "#ffff", "#ggg", "#", ""}) EXPECT_FALSE(styles::is_hex_colour(bad)) << bad;
}

TEST(Styles, PaletteAndFontsFirstFailure) {
  EXPECT_TRUE(styles::validate_palette(
      branding_styles({swatch("Text", "#241A12"), swatch("Bg", "#fff")}, {font("body"), font("mono")})));
  const std::tuple<std::vector<project::Swatch>, std::vector<project::FontChoice>, const char*> cases[] = {
      {{swatch("Text", "red")}, {}, "swatch 'Text' has hex 'red' — expected #rgb, #rrggbb or #rrggbbaa"},
      {{swatch("Text", "#000"), swatch("Text", "#111")}, {}, "two swatches are both called 'Text'"},
      {{}, {font("body"), font("body")}, "two fonts both claim the 'body' role"},
  };
  for (const auto& [p, f, want] : cases) {
    auto st = styles::validate_palette(branding_styles(p, f));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, want);
  }
}

}  // namespace
}  // namespace rez
