/*
 * Searches the four design corpora by plain word matching and puts the best entries together as a
 * design system. Each corpus type has a match_text overload giving its searchable text in lower
 * case; ranked() scores that text against the query's words and is the base of the public searches
 * and of best_or_first. design_system picks one style, palette and font pairing plus several
 * guidelines, then makes a checklist from them, and design_system_markdown renders the result.
 */
#include "ui/ui_intel/search.hpp"

#include <algorithm>
#include <utility>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::ui_intel {

const json::Record<DesignSystem>& DesignSystem::json_record() {
  using R = DesignSystem;
  static const auto r = json::record<R>(
      "DesignSystem", json::field("query", &R::query), json::field("stack", &R::stack),
      json::field("style", &R::style), json::field("palette", &R::palette), json::field("fonts", &R::fonts),
      json::field("guidelines", &R::guidelines), json::field("checklist", &R::checklist));
  return r;
}

namespace {

// The space between parts keeps a query word from matching across two fields: "Fast" and "UI"
// become "fast ui", which does not contain "tu". Lower case here must go with lower case in
// query_words, as the match is by exact bytes.
std::string joined_lower(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += ' ';
    first = false;
    out += p;
  }
  return text::to_lower(out);
}

// Splits on white space, so "Dark  Mode" gives "dark" and "mode", and a blank query gives no
// words. Repeated words are kept and each counts towards the score.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  const std::string lower = text::to_lower(query);
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < lower.size()) {
    while (i < lower.size() && space(lower[i])) ++i;
    std::size_t j = i;
    while (j < lower.size() && !space(lower[j])) ++j;
    // Trailing white space takes `i` to the end with nothing after it; this test keeps an empty
    // word out, which would be found in every text.
    if (j > i) words.emplace_back(lower.substr(i, j - i));
    i = j;
  }
  return words;
}

// The score is how many query words occur anywhere in the entry's text, also inside longer words:
// "ui" is found in "build". For "dark mode", an entry with both words scores 2 and comes before
// one with just "mode", at 1. Entries scoring 0 are dropped, unless the query has no words, when
// all are kept. Pointers into the corpus are sorted, so only the entries within the limit are
// copied.
template <class T>
Result<std::vector<T>> ranked(Result<std::span<const T>> corpus, std::string_view query, std::size_t limit) {
  if (!corpus) return std::unexpected(corpus.error());
  const std::vector<std::string> words = query_words(query);
  std::vector<std::pair<std::size_t, const T*>> kept;
  for (const T& e : *corpus) {
    std::size_t score = 0;
    if (!words.empty()) {
      const std::string hay = match_text(e);
      for (const std::string& w : words)
        if (hay.find(w) != std::string::npos) ++score;
      if (score == 0) continue;
    }
    kept.emplace_back(score, &e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    // Equal scores go by id, so the same query gives the same order each time, and a blank query
    // lists the corpus by id.
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;
  });
  std::vector<T> out;
  for (std::size_t k = 0; k < kept.size() && k < limit; ++k) out.push_back(*kept[k].second);
  return out;
}

// Falls back to the corpus's first entry when no word matches, so the result is empty only for an
// empty corpus. Reading `corpus` afterwards is valid because ranked() has already returned the
// error of a corpus that failed to load.
template <class T>
Result<std::optional<T>> best_or_first(Result<std::span<const T>> corpus, std::string_view words) {
  auto best = ranked(corpus, words, 1);
  if (!best) return std::unexpected(best.error());
  if (!best->empty()) return std::optional<T>(std::move(best->front()));
  if (corpus->empty()) return std::optional<T>();
  return std::optional<T>(corpus->front());
}

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii(s)); }

// The style's checklist items: the text split at each ballot box, each piece
// trimmed of white space, of the commas that separated it, and of white
// space again; empty pieces left out.
std::vector<std::string> checklist_items(std::string_view checklist) {
  static constexpr std::string_view kBox = "\xE2\x98\x90";  // U+2610
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = checklist.find(kBox, from);
    // Text before the first box counts as a piece too, and is usually empty. Writing B for the
    // box, "B Contrast, B Focus" gives an empty piece, "Contrast," and "Focus", of which
    // "Contrast" and "Focus" are kept.
    std::string_view piece = checklist.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    piece = text::trim_ascii(piece);
    while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
    piece = text::trim_ascii(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    // Skips the box's three UTF-8 bytes. After a box at the very end, `from` equals the length,
    // for which substr still gives an empty piece.
    from = at + kBox.size();
  }
  return out;
}

}  // namespace

std::string match_text(const Guideline& g) {
  return joined_lower({g.category, g.issue, g.description, g.do_, g.dont, g.severity});
}

// The hex values are included so that a palette can be found by one of its colours; swatch names
// and roles are not searched.
std::string match_text(const Palette& p) {
  std::string hexes;
  for (const PaletteSwatch& s : p.swatches) {
    if (!hexes.empty()) hexes += ' ';
    hexes += s.hex;
  }
  return joined_lower({p.productType, p.notes, hexes});
}

std::string match_text(const FontPairing& f) {
  return joined_lower({f.name, f.category, f.heading, f.body, f.mood, f.bestFor});
}

std::string match_text(const Style& s) { return joined_lower({s.name, s.type, s.keywords, s.bestFor}); }

Result<std::vector<Guideline>> search_ux(std::string_view query, std::size_t limit) {
  return ranked(guidelines(), query, limit);
}
Result<std::vector<Palette>> search_palettes(std::string_view query, std::size_t limit) {
  return ranked(palettes(), query, limit);
}
Result<std::vector<FontPairing>> search_fonts(std::string_view query, std::size_t limit) {
  return ranked(typography(), query, limit);
}
Result<std::vector<Style>> search_styles(std::string_view query, std::size_t limit) {
  return ranked(styles(), query, limit);
}

Result<DesignSystem> design_system(std::string_view query, const std::optional<std::string>& stack,
                                   std::size_t count) {
  DesignSystem ds;
  ds.query = std::string(query);
  // A blank stack is treated as absent, so it appears neither in the search words nor in the
  // markdown.
  if (stack && !text::trim_ascii(*stack).empty()) ds.stack = *stack;
  const std::string words = ds.stack ? ds.query + " " + *ds.stack : ds.query;
  auto style = best_or_first(styles(), words);
  if (!style) return std::unexpected(style.error());
  auto palette = best_or_first(palettes(), words);
  if (!palette) return std::unexpected(palette.error());
  auto fonts = best_or_first(typography(), words);
  if (!fonts) return std::unexpected(fonts.error());
  auto rules = search_ux(words, count);
  // When no guideline matches, the blank query brings the first `count` by id instead. A failed
  // search skips this and is returned by the next line.
  if (rules && rules->empty()) rules = search_ux("", count);
  if (!rules) return std::unexpected(rules.error());
  ds.style = std::move(*style);
  ds.palette = std::move(*palette);
  ds.fonts = std::move(*fonts);
  ds.guidelines = std::move(*rules);

  // The style's own items go first, so they have priority when the list is cut below.
  std::vector<std::string> items;
  if (ds.style) items = checklist_items(ds.style->checklist);
  for (const Guideline& g : ds.guidelines) {
    const std::string d = trimmed(g.do_);
    if (!d.empty()) items.push_back(trimmed(g.issue) + " \xE2\x80\x94 " + d);
  }
  // Drops equal neighbours and keeps the order: A, A, B, A becomes A, B, A. The cut to 16 comes
  // after it, so dropped repeats take up no places.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  if (items.size() > 16) items.resize(16);
  ds.checklist = std::move(items);
  return ds;
}

// Builds the text section by section and leaves out the heading of any part that is absent or
// empty. Checklist items are written as unticked Markdown task boxes.
std::string design_system_markdown(const DesignSystem& ds) {
  std::string md = "# Design system for: " + trimmed(ds.query) + "\n";
  if (ds.stack) md += "Stack: " + *ds.stack + "\n";
  if (ds.style) {
    const Style& s = *ds.style;
    md += "\n## Style \xE2\x80\x94 " + s.name + " (" + s.id + ")\n" + trimmed(s.keywords) + "\n";
    if (!text::trim_ascii(s.variables).empty()) md += "\nDesign tokens: `" + trimmed(s.variables) + "`\n";
  }
  if (ds.palette) {
    const Palette& p = *ds.palette;
    md += "\n## Palette \xE2\x80\x94 " + p.productType + " (" + p.id + ")\n";
    for (const PaletteSwatch& w : p.swatches) md += "- " + w.name + " `" + w.hex + "` (" + w.role + ")\n";
    if (!text::trim_ascii(p.notes).empty()) md += "\n" + trimmed(p.notes) + "\n";
  }
  if (ds.fonts) {
    const FontPairing& f = *ds.fonts;
    md += "\n## Type \xE2\x80\x94 " + f.name + " (" + f.id + ")\n" + f.heading + " headings \xC2\xB7 " + f.body +
          " body\nImport: " + f.url + "\n";
  }
  if (!ds.guidelines.empty()) {
    md += "\n## UX rules to follow\n";
    for (const Guideline& g : ds.guidelines)
      md += "- **" + trimmed(g.issue) + "** (" + g.id + "): " + trimmed(g.do_) + "\n";
  }
  if (!ds.checklist.empty()) {
    md += "\n## Pre-delivery checklist\n";
    for (const std::string& item : ds.checklist) md += "- [ ] " + item + "\n";
  }
  return md;
}

}  // namespace rez::ui_intel
