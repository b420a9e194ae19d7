/*
 * Pins which colour spellings pass and the exact message for each kind of refusal. Small builders
 * make the swatch and font objects, and each failing case breaks one rule, so its expected text
 * can come from one check only.
 */
#include "ui/styles/styles.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

json::Value swatch(const char* name, const char* hex) { return json::Object{{"name", name}, {"hex", hex}}; }
json::Value font(const char* role) { return json::Object{{"role", role}, {"family", "Inter"}}; }

TEST(Styles, HexColours) {
  for (const char* ok : {"#fff", "#FFFFFF", "#ffffff80"}) EXPECT_TRUE(styles::is_hex_colour(ok)) << ok;
  // Here #ffff fails on its length, #ggg on its digits and fff for want of the #.
  for (const char* bad : {"fff", "#ffff", "#ggg", "#", ""}) EXPECT_FALSE(styles::is_hex_colour(bad)) << bad;
}

TEST(Styles, PaletteAndFontsFirstFailure) {
  EXPECT_TRUE(styles::validate_palette({swatch("Text", "#241A12"), swatch("Bg", "#fff")}, {font("body"), font("mono")}));
  // The swatches that share a name have valid colours, because the hex check runs before the name
  // check.
  const std::tuple<std::vector<json::Value>, std::vector<json::Value>, const char*> cases[] = {
      {{swatch("Text", "red")}, {}, "swatch 'Text' has hex 'red' — expected #rgb, #rrggbb or #rrggbbaa"},
      {{swatch("Text", "#000"), swatch("Text", "#111")}, {}, "two swatches are both called 'Text'"},
      {{}, {font("body"), font("body")}, "two fonts both claim the 'body' role"},
  };
  for (const auto& [p, f, want] : cases) {
    auto st = styles::validate_palette(p, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, want);
  }
}

}  // namespace
}  // namespace rez
