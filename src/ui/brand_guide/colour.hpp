#pragma once
// Colour arithmetic over a branding palette: role keys, hex reading, WCAG
// luminance and contrast, the text colour for a background, and the palette
// a corpus palette becomes when it is applied to a project (its roles
// normalised, the other mode's page colours derived).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "v2/project_records/records.hpp"

namespace rez::colour_roles {

struct Rgb {
  double r = 0, g = 0, b = 0;  // each channel byte / 255
};

// "#" and 3, 4, 6 or 8 hex digits, blanks trimmed; the short forms doubled
// per digit, alpha ignored. Nothing for anything else.
std::optional<Rgb> parse_hex(std::string_view text);
// WCAG 2.0 relative luminance.
std::optional<double> luminance(std::string_view text);
// (L1 + 0.05) / (L2 + 0.05), the larger luminance over the smaller.
std::optional<double> contrast_ratio(std::string_view a, std::string_view b);
// "#0b0b0d" when it reads better on the background than "#fafafa", else
// "#fafafa" (also for a tie or a background that does not read).
std::string foreground_for(std::string_view background);
// The canonical key of a role: trimmed, ASCII-lowered, a final "-dark" or
// "-light" kept as the mode, the base mapped (ink and foreground to text,
// card to surface, error and destructive to danger, primary to action).
std::string role_key(std::string_view role);
// The first swatch with a role whose key is exactly `key`.
const project::Swatch* find_swatch(const std::vector<project::Swatch>& palette, std::string_view key);
// Whether the background swatch's luminance is below 0.35.
bool is_dark(const std::vector<project::Swatch>& palette);
// A corpus palette (name, hex, role of each swatch) as a project palette:
// roles normalised, a surface taken from the background when none is
// named, and the other mode's page, text, surface, muted and border colours
// derived, each carrying a note.
std::vector<project::Swatch> swatches_from_palette(const std::vector<project::Swatch>& corpus);

}  // namespace rez::colour_roles
