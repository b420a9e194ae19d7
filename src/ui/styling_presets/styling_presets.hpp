#pragma once
// The styling presets: one JSON file per preset (palette, fonts, radius,
// density, mode) in presets/styling of the workspace. The three that ship
// are written once, when the folder is first missing; after that the folder
// is the person's, so an edited or removed preset stays as they left it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::styling_presets {

struct Swatch {
  std::string name;
  std::string hex;
  std::string role;  // background, surface, text, accent, action, success, danger
  static const json::Record<Swatch>& json_record();
};

struct Font {
  std::string role;  // display, body, mono
  std::string family;
  std::vector<std::string> weights;
  std::string source;
  static const json::Record<Font>& json_record();
};

struct StylingPreset {
  std::string id;
  std::string label;
  std::string note;
  std::vector<Swatch> palette;
  std::vector<Font> fonts;
  // The look's corner radius in pixels, spacing (comfortable, compact) and
  // colour mode (light, dark, both); a file may leave any of them out.
  std::optional<std::uint32_t> radius;
  std::optional<std::string> density;
  std::optional<std::string> mode;
  static const json::Record<StylingPreset>& json_record();
};

// The presets that ship: pcb, paper and neon.
const std::vector<StylingPreset>& builtins();

// presets/styling of the workspace under the projects root.
std::filesystem::path folder(const std::filesystem::path& root);

// Creates the folder with the three shipped files when it does not exist;
// a failure is logged to the console only.
void seed(const std::filesystem::path& dir);

// Every file of the folder in path order that reads as a preset; the
// others are skipped with a console line.
std::vector<StylingPreset> list(const std::filesystem::path& dir);

}  // namespace rez::styling_presets
