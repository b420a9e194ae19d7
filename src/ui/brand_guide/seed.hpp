#pragma once
// The built-in themes a project's branding can be seeded from: palette and
// typefaces written over the project's own, everything else kept.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "v2/project_records/records.hpp"

namespace rez::brand_seed {

struct SeedTheme {
  std::string id, label, note;
  std::vector<project::Swatch> palette;
  std::vector<project::FontChoice> fonts;
  unsigned radius = 0;
  std::string density, mode;
};

// The themes built in, in the order they are offered.
std::span<const SeedTheme> themes();
// The theme of exactly this id.
const SeedTheme* seed_theme(std::string_view id);
// "no seed '<source>'. Seeds: <ids>".
std::string unknown_seed(std::string_view source);
// The branding with its palette and fonts taken from the theme; its name,
// tagline, assets and guide kept.
project::Branding apply_seed(project::Branding branding, const SeedTheme& theme);

}  // namespace rez::brand_seed
