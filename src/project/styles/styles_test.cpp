/*
 * Checks three things: which strings count as hex colours, which message palette validation gives
 * for a fault, and which brand assets fill an icon slot. Small builders make project values with
 * the optional fields left empty, and the tests pass these to the styles functions and compare the
 * answers. No state is shared between the tests.
 */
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
  // The accepted samples have three, six or eight digits, so #ffff fails on its length alone, and
  // #ggg on its digits.
  for (const char* bad : {"fff", "#ffff", "#ggg", "#", ""}) EXPECT_FALSE(styles::is_hex_colour(bad)) << bad;
}

TEST(Styles, PaletteAndFontsFirstFailure) {
  EXPECT_TRUE(styles::validate_palette(
      branding_styles({swatch("Text", "#241A12"), swatch("Bg", "#fff")}, {font("body"), font("mono")})));
  // Each row breaks one rule and holds the exact message, so a reworded message has to be changed
  // here too.
  const std::tuple<std::vector<project::Swatch>, std::vector<project::FontChoice>, const char*> cases[] = {
      {{swatch("Text", "red")}, {}, "swatch 'Text' has hex 'red' — expected #rgb, #rrggbb or #rrggbbaa"},
      {{swatch("Text", "#000"), swatch("Text", "#111")}, {}, "two swatches are both called 'Text'"},
      {{}, {font("body"), font("body")}, "two fonts both claim the 'body' role"},
  };
  for (const auto& [p, f, want] : cases) {
    auto st = styles::validate_palette(branding_styles(p, f));
    // Stops the test on a wrong success, because the next line needs an error to read.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, want);
  }
}

// The slots in their order; an icon holds a slot by its size or its path's
// ending, and other kinds of asset hold none.
TEST(Styles, IconSlotsByKindSizeAndPathEnding) {
  const auto slots = styles::icon_slots();
  // Asserted rather than expected, because the cases below index slots up to 5.
  ASSERT_EQ(slots.size(), 6u);
  EXPECT_EQ(slots.front().first, "32x32");
  EXPECT_EQ(slots.back(), (std::pair<std::string_view, std::string_view>{"ico", "Windows executable and installer icon"}));
  auto asset = [](const char* kind, const char* path, std::optional<std::string> size) {
    return project::BrandAsset{kind, path, std::move(size), std::nullopt};
  };
  // The rows pin down the letter case: the ending of logo.ICO matches the ico slot, but the size
  // 32X32 does not match 32x32. A size inside a file name does not count either.
  struct Case {
    std::vector<project::BrandAsset> assets;
    std::pair<std::string_view, std::string_view> slot;
    bool present;
  } cases[] = {
      {{asset("icon", "logo.ICO", std::nullopt)}, slots[5], true},
      {{asset("logo", "big.png", "32x32")}, slots[0], false},
      {{asset("icon", "icon-32x32.png", std::nullopt)}, slots[0], false},
      {{asset("icon", "a.png", "32x32")}, slots[0], true},
      {{asset("icon", "a.png", "32X32")}, slots[0], false},
      {{asset("logo", "x.icns", std::nullopt), asset("icon", "mac.icns", std::nullopt)}, slots[4], true},
      {{}, slots[3], false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(styles::icon_slot(c.slot, c.assets), (styles::IconSlot{c.slot.first, c.slot.second, c.present}))
        << c.slot.first;
}

}  // namespace
}  // namespace rez
