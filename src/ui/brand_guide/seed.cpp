/*
 * Holds the built-in theme table and writes a theme's palette and fonts into a branding. Listing,
 * lookup by id and the unknown-seed message all read the same table, so a theme added there
 * reaches all three.
 */
#include "ui/brand_guide/seed.hpp"

#include <vector>

namespace rez::brand_seed {

namespace {

project::Swatch swatch(const char* name, const char* hex, const char* role) {
  return project::Swatch{name, hex, std::string(role), std::nullopt};
}

// The source is "fontsource", not "system", so theme_css writes a font import for these faces.
project::FontChoice face(const char* role, const char* family, std::vector<std::string> weights) {
  return project::FontChoice{role, family, std::move(weights), std::string("fontsource"), std::nullopt};
}

const std::vector<SeedTheme>& table() {
  // Built once, on first use, and constant from then on, so the span and pointers handed out stay
  // valid between calls.
  static const std::vector<SeedTheme> t{SeedTheme{
      "mossgate-ui",
      "mossgate",
      "Warm paper and copper in light mode, warm charcoal in dark mode, with teal as the second hue; roles ending in "
      "-dark hold the dark mode's values.",
      {swatch("Background", "#FBF6F0", "background"), swatch("Surface", "#FFFFFF", "surface"),
       swatch("Text", "#241A12", "text"), swatch("Border", "#E8DDD0", "border"), swatch("Copper", "#C2451C", "accent"),
       swatch("Teal", "#0F766E", "action"), swatch("Success", "#2E7D32", "success"),
       swatch("Danger", "#C0392B", "danger"), swatch("Warning", "#C77700", "warning"),
       swatch("Background (dark)", "#1B140D", "background-dark"), swatch("Surface (dark)", "#241C14", "surface-dark"),
       swatch("Text (dark)", "#F5ECE0", "text-dark"), swatch("Border (dark)", "#3A2E22", "border-dark")},
      {face("display", "Sora", {"400", "600"}), face("body", "Inter", {"400", "600"}),
       face("mono", "JetBrains Mono", {"400"})},
      10,
      "comfortable",
      "both"}};
  return t;
}

}  // namespace

std::span<const SeedTheme> themes() { return table(); }

// Ids are compared with case; null means no match, and unknown_seed can word that for the user.
const SeedTheme* seed_theme(std::string_view id) {
  for (const auto& t : table())
    if (t.id == id) return &t;
  return nullptr;
}

std::string unknown_seed(std::string_view source) {
  std::string ids;
  for (const auto& t : table()) ids += (ids.empty() ? "" : ", ") + t.id;
  return "no seed '" + std::string(source) + "'. Seeds: " + ids;
}

// Works on its own copy of the branding. The old swatches and fonts are replaced whole, not
// merged.
project::Branding apply_seed(project::Branding branding, const SeedTheme& theme) {
  branding.palette = theme.palette;
  branding.fonts = theme.fonts;
  return branding;
}

}  // namespace rez::brand_seed
