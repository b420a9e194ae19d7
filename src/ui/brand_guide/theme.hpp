#pragma once
// The brand's colour sets for the light and the dark mode, their WCAG AA
// contrast check, and the CSS text written into a project's brand file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::brand_theme {

inline constexpr std::string_view kNoAccent =
    "the Branding palette has no accent (or action) swatch yet — set one, or apply a styling preset first";

struct CssVar {
  std::string name, value;
};

// One text/background pair below WCAG AA.
struct ContrastRow {
  std::string mode, text, textHex, background, backgroundHex;
  double ratio = 0, needs = 4.5;
  static const json::Record<ContrastRow>& json_record();
};

// "dark" when the palette's background is dark, else "light".
std::string base_mode(const std::vector<project::Swatch>& palette);
// A brand or status colour: the moded swatch, else the plain one.
std::optional<std::string> brand_role(const std::vector<project::Swatch>& palette, std::string_view key,
                                      std::string_view mode);
// A surface colour: the moded swatch, else the plain one in the base mode only.
std::optional<std::string> surface_role(const std::vector<project::Swatch>& palette, std::string_view base,
                                        std::string_view key, std::string_view mode);
std::vector<CssVar> css_surface_vars(const std::vector<project::Swatch>& palette, std::string_view base,
                                     std::string_view mode);
std::vector<CssVar> css_brand_vars(const std::vector<project::Swatch>& palette, std::string_view mode);
// The surface then the brand variables of one mode.
std::vector<CssVar> css_colour_set(const std::vector<project::Swatch>& palette, std::string_view base,
                                   std::string_view mode);
// The failing pairs of both sets, light first, in the fixed pair order.
std::vector<ContrastRow> contrast_rows(const std::vector<CssVar>& light, const std::vector<CssVar>& dark);
std::string contrast_warning(const ContrastRow& row);
// The accent check both brand forms make first: kNoAccent when the palette
// has no plain accent and no plain action swatch.
std::optional<std::string> accent_missing(const std::vector<project::Swatch>& palette);

struct ThemeCss {
  std::string text;
  std::vector<ContrastRow> contrast;
};
// The CSS brand text of a branding (header, font import, :root and .dark)
// with its contrast rows; kNoAccent when the accent check fails.
Result<ThemeCss> theme_css(const project::Branding& branding);

// The Dart colour literal of a hex text ("Color(0xAARRGGBB)").
Result<std::string> dart_colour(std::string_view hex);
// One const declaration, on one line when it fits in 80 characters.
std::string dart_const(std::string_view name, std::string_view type, const std::vector<std::string>& args);
// The Dart brand text: brandLight, brandDark and brandFonts.
Result<std::string> theme_dart(const project::Branding& branding);

}  // namespace rez::brand_theme
