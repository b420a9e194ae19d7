#pragma once
// Searching the UI design corpora by words, and the design system composed
// for a brief from them.
//
// A search lower-cases the query and splits it at white space into words;
// an entry's text is its matched members joined by single spaces and
// lower-cased; its score is how many of the words (a repeated word each time
// it is listed) occur in that text. Entries scoring 0 are dropped unless the
// query has no words (then every entry stays, at 0). The rest are sorted by
// score, highest first, ties by id in ascending byte order ("ux-10" before
// "ux-2"), and the first `limit` are returned.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "ui/ui_intel/corpora.hpp"

namespace rez::ui_intel {

// The text a query is matched against, lower-cased: guidelines by category,
// issue, description, do, dont and severity; palettes by product type, notes
// and every swatch's hex; pairings by name, category, heading, body, mood
// and best-for; styles by name, type, keywords and best-for.
std::string match_text(const Guideline& g);
std::string match_text(const Palette& p);
std::string match_text(const FontPairing& f);
std::string match_text(const Style& s);

Result<std::vector<Guideline>> search_ux(std::string_view query, std::size_t limit);
Result<std::vector<Palette>> search_palettes(std::string_view query, std::size_t limit);
Result<std::vector<FontPairing>> search_fonts(std::string_view query, std::size_t limit);
Result<std::vector<Style>> search_styles(std::string_view query, std::size_t limit);

struct DesignSystem {
  std::string query;
  std::optional<std::string> stack;
  std::optional<Style> style;
  std::optional<Palette> palette;
  std::optional<FontPairing> fonts;
  std::vector<Guideline> guidelines;
  std::vector<std::string> checklist;
  static const json::Record<DesignSystem>& json_record();
};

// One style, one palette and one font pairing (the best match each, else the
// first of the corpus), `count` guidelines (the best, else the first in id
// order) and a pre-delivery checklist, for the query and the stack.
Result<DesignSystem> design_system(std::string_view query, const std::optional<std::string>& stack,
                                   std::size_t count);

// The design system as a Markdown brief ready to paste into a prompt.
std::string design_system_markdown(const DesignSystem& ds);

}  // namespace rez::ui_intel
