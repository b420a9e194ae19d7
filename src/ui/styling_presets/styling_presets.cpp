/*
 * Holds the built-in styling presets and keeps the editable set as one JSON file per preset in a
 * folder. Seeding writes the built-ins out when the folder is missing; listing then reads whatever
 * files are there, so after seeding the folder decides what exists, not the table in the code. The
 * json records define the shape for both directions. Neither seeding nor listing returns an error:
 * failures go to stderr, and the caller gets the presets that could be read.
 */
#include "ui/styling_presets/styling_presets.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::styling_presets {

namespace fs = std::filesystem;

const json::Record<Swatch>& Swatch::json_record() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; the other records work the same way.
  static const auto r = json::record<Swatch>("StylingSwatch", json::field("name", &Swatch::name),
                                             json::field("hex", &Swatch::hex), json::field("role", &Swatch::role));
  return r;
}

const json::Record<Font>& Font::json_record() {
  static const auto r =
      json::record<Font>("StylingFont", json::field("role", &Font::role), json::field("family", &Font::family),
                         json::field("weights", &Font::weights), json::field("source", &Font::source));
  return r;
}

const json::Record<StylingPreset>& StylingPreset::json_record() {
  static const auto r = json::record<StylingPreset>(
      "StylingPreset", json::field("id", &StylingPreset::id), json::field("label", &StylingPreset::label),
      json::field("note", &StylingPreset::note), json::field("palette", &StylingPreset::palette),
      json::field("fonts", &StylingPreset::fonts), json::field("radius", &StylingPreset::radius).defaulted(),
      json::field("density", &StylingPreset::density).defaulted(),
      json::field("mode", &StylingPreset::mode).defaulted());
  return r;
}

namespace {

// The palette's roles in their fixed order.
std::vector<Swatch> palette_of(std::initializer_list<std::pair<const char*, const char*>> seven) {
  // Roles are given by position: in the PCB preset the third pair, Silk, becomes "text". The index
  // is not checked against this array, so a caller must pass no more than seven pairs, in this
  // order.
  static constexpr const char* kRoles[] = {"background", "surface", "text", "accent", "action", "success", "danger"};
  std::vector<Swatch> out;
  std::size_t i = 0;
  for (const auto& [name, hex] : seven) out.push_back({name, hex, kRoles[i++]});
  return out;
}

// Overwrites role and source whatever the caller passed, which is why the built-ins leave both as
// empty strings. The argument's position alone decides the role.
std::vector<Font> fonts_of(Font display, Font body, Font mono) {
  display.role = "display";
  body.role = "body";
  mono.role = "mono";
  std::vector<Font> out{std::move(display), std::move(body), std::move(mono)};
  for (auto& f : out) f.source = "fontsource";
  return out;
}

}  // namespace

const std::vector<StylingPreset>& builtins() {
  // Each id also names the seeded file, pcb becoming pcb.json, so ids must be unique and usable as
  // file names. The values after the fonts are radius, density and mode.
  static const std::vector<StylingPreset> all{
      {"pcb", "PCB",
       "The workbench's own look — copper and teal on a dark board. Reads as an instrument rather than a document.",
       palette_of({{"Board", "#071413"},
                   {"Panel", "#0B1D1E"},
                   {"Silk", "#E9F2F1"},
                   {"Trace", "#00A6AC"},
                   {"Copper", "#D98E45"},
                   {"Pass", "#4BE08A"},
                   {"Fault", "#FF6B5B"}}),
       fonts_of({"", "Space Grotesk", {"600", "700"}, ""}, {"", "IBM Plex Sans", {"400", "500"}, ""},
                {"", "IBM Plex Mono", {"400"}, ""}),
       8, "comfortable", "dark"},
      {"paper", "Paper", "Light, quiet and high-contrast. For something that will be read for a long time, or printed.",
       palette_of({{"Page", "#FBFAF7"},
                   {"Card", "#FFFFFF"},
                   {"Ink", "#16181D"},
                   {"Rule", "#1F4FD8"},
                   {"Stamp", "#B4451F"},
                   {"Grown", "#1E7A4C"},
                   {"Struck", "#C42B1C"}}),
       fonts_of({"", "Source Serif 4", {"600"}, ""}, {"", "Source Sans 3", {"400", "600"}, ""},
                {"", "JetBrains Mono", {"400"}, ""}),
       4, "comfortable", "light"},
      {"neon", "Neon",
       "Loud, saturated and dark. For something that wants to be looked at rather than read — a dashboard, a demo, a "
       "landing page.",
       palette_of({{"Void", "#0A0812"},
                   {"Slab", "#151024"},
                   {"Glow", "#F2ECFF"},
                   {"Laser", "#B14BFF"},
                   {"Sun", "#FFD166"},
                   {"Lime", "#5BFFA5"},
                   {"Siren", "#FF4D6D"}}),
       fonts_of({"", "Chakra Petch", {"600", "700"}, ""}, {"", "Inter", {"400", "500"}, ""},
                {"", "Fira Code", {"400"}, ""}),
       14, "compact", "dark"},
  };
  return all;
}

fs::path folder(const fs::path& root) { return v2::workspace_path(root, "presets/styling"); }

// An existing folder is never topped up, so a built-in that a user deleted or changed stays that
// way, even if the folder is empty. The status call does not follow links, so a link at this path
// counts as present even when its target is gone.
void seed(const fs::path& dir) {
  std::error_code ec;
  // Only a folder that is surely missing is seeded; one that cannot be
  // looked at is left alone.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) return;
  auto fail = [&](const std::string& cause) {
    std::fprintf(stderr, "[presets] could not seed %s: %s\n", dir.string().c_str(), cause.c_str());
  };
  if (auto made = paths::create_dirs(dir); !made) return fail(made.error().message);
  // The first write that fails ends the seeding; files already written stay.
  for (const auto& p : builtins())
    if (auto w = paths::write_atomic(dir / (p.id + ".json"), json::write_pretty(json::to_value(p)) + "\n"); !w)
      return fail(w.error().message);
}

// Returns the presets ordered by file path, not in the order of the built-ins: neon.json,
// paper.json, then pcb.json. Ids are not compared, so two files with the same id both appear.
std::vector<StylingPreset> list(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends
  // with the paths gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  // Directory iteration has no specified order, so sorting keeps the result stable between calls.
  std::sort(files.begin(), files.end());
  std::vector<StylingPreset> out;
  for (const auto& f : files) {
    // Entries are not filtered by extension. One that cannot be read or parsed falls through to
    // the message below, and the rest are still listed.
    if (auto bytes = filesys::read_from(f, 0))
      if (auto preset = json::read<StylingPreset>(*bytes)) {
        out.push_back(std::move(*preset));
        continue;
      }
    std::fprintf(stderr, "[presets] skipping %s: not a readable preset\n", f.string().c_str());
  }
  return out;
}

}  // namespace rez::styling_presets

REZ_JSON_RECORD(rez::styling_presets::StylingPreset);
