#pragma once
// The query records of the two searches of the UI design corpora: the
// built-in search (GET /api/ui-intel/search: guidelines, palettes, font
// pairings, styles) and the fuller one across every domain that the outside
// UI search engine runs (GET /api/ui-intel/pro-search). `q` is empty when
// absent; the rest is optional and read by the routes.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::ui_intel {

struct UiIntelSearchQuery {
  std::string q;
  std::optional<std::string> domain;  // "ux", "color", "type" or "style"
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<UiIntelSearchQuery>& json_record();
};

// Handed to the outside engine as its domain, stack and most-results
// arguments.
struct ProSearchQuery {
  std::string q;
  std::optional<std::string> domain;
  std::optional<std::string> stack;
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<ProSearchQuery>& json_record();
};

// POST /api/ui-intel/design-system: the brief, an optional stack and how
// many guidelines to include (5 when absent, kept within 1 to 15).
struct DesignSystemBody {
  std::string query;
  std::optional<std::string> stack;
  std::optional<std::uint64_t> guidelines;
  static const json::Record<DesignSystemBody>& json_record();
};

// POST /api/ui-intel/pro-design-system: handed to the outside engine; the
// three dials are kept within 1 to 10.
struct ProDesignBody {
  std::string query;
  std::optional<std::string> stack;
  std::optional<std::uint8_t> variance;
  std::optional<std::uint8_t> motion;
  std::optional<std::uint8_t> density;
  static const json::Record<ProDesignBody>& json_record();
};

// The bodies of the four project applies: a corpus id each.
struct ApplyPaletteBody {
  std::string palette;
  static const json::Record<ApplyPaletteBody>& json_record();
};
struct ApplyPairingBody {
  std::string pairing;
  static const json::Record<ApplyPairingBody>& json_record();
};
struct ApplyStyleBody {
  std::string style;
  static const json::Record<ApplyStyleBody>& json_record();
};
struct ApplyGuidelineBody {
  std::string guideline;
  static const json::Record<ApplyGuidelineBody>& json_record();
};

}  // namespace rez::ui_intel
