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

}  // namespace rez::ui_intel
