#pragma once
// The four UI design corpora built into the program: font pairings, UI
// styles, colour palettes by product type and UX guidelines. Each is parsed
// the first time something asks for it and then kept, unchanged, for the
// life of the process; the accessors hand out read-only views of the whole
// list in file order. A corpus that does not parse (a defect of the build)
// fails every call with an error naming its file, and leaves the other
// corpora usable.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::ui_intel {

struct FontPairing {
  std::string id;  // "font-" and a number
  std::string name;
  std::string category;  // "Serif + Sans", "Sans + Sans", ...
  std::string heading;
  std::string body;
  std::string mood;
  std::string bestFor;
  std::string url;  // a web font stylesheet loading both families
  std::string notes;
  static const json::Record<FontPairing>& json_record();
};

struct Style {
  std::string id;  // "style-" and a number
  std::string name;
  std::string type;
  std::string keywords;
  std::string bestFor;
  std::string doNotUseFor;
  std::string effects;
  std::string checklist;  // comma-separated items, each opening with U+2610
  std::string variables;  // comma-separated CSS custom properties
  std::string promptKeywords;
  static const json::Record<Style>& json_record();
};

struct PaletteSwatch {
  std::string name;
  std::string hex;  // "#" and six upper-case digits, or an rgba() text
  std::string role;
  static const json::Record<PaletteSwatch>& json_record();
};

struct Palette {
  std::string id;  // "pal-" and a number
  std::string productType;
  std::string notes;
  std::vector<PaletteSwatch> swatches;
  static const json::Record<Palette>& json_record();
};

struct Guideline {
  std::string id;  // "ux-" and a number
  std::string category;
  std::string issue;
  std::string zevireru;  // "All", "Web", "Mobile" or "VisionOS"
  std::string description;
  std::string do_;
  std::string dont;
  std::string good;
  std::string bad;
  std::string severity;  // "Critical", "High", "Medium" or "Low"
  static const json::Record<Guideline>& json_record();
};

Result<std::span<const FontPairing>> typography();
Result<std::span<const Style>> styles();
Result<std::span<const Palette>> palettes();
Result<std::span<const Guideline>> guidelines();

// The entry with exactly this id (byte for byte, the first in corpus
// order), none when there is no such entry.
Result<std::optional<Style>> style_by_id(std::string_view id);
Result<std::optional<Palette>> palette_by_id(std::string_view id);
Result<std::optional<FontPairing>> pairing_by_id(std::string_view id);
Result<std::optional<Guideline>> guideline_by_id(std::string_view id);

// A corpus text parsed as it would be when built in; for tests of the reader.
Result<std::vector<Palette>> read_palettes(std::string_view text);
Result<std::vector<Guideline>> read_guidelines(std::string_view text);

}  // namespace rez::ui_intel
