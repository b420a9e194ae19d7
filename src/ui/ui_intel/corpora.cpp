/*
 * Turns JSON texts compiled into the program into typed lists and hands out views of them. Each
 * accessor owns a function-local Slot, which parses its text on the first call and keeps either
 * the list or the error. The id lookups go through the accessors, so they share that parse and its
 * failure. The json_record tables say how each type maps to JSON, and the two read functions run
 * the same parser on a caller's text without touching the slots.
 */
#include "ui/ui_intel/corpora.hpp"

#include <mutex>
#include <vector>

#include "base/json/record.hpp"

namespace rez::ui_intel {

// Defined in other translation units; the slots below refer to these pointers and read them when
// they first parse.
extern const char* const kTypographyText;
extern const char* const kStylesText;
extern const char* const kPalettesText;
extern const char* const kGuidelinesText;

const json::Record<FontPairing>& FontPairing::json_record() {
  using R = FontPairing;
  static const auto r = json::record<R>(
      "FontPairing", json::field("id", &R::id), json::field("name", &R::name), json::field("category", &R::category),
      json::field("heading", &R::heading), json::field("body", &R::body), json::field("mood", &R::mood),
      json::field("bestFor", &R::bestFor), json::field("url", &R::url), json::field("notes", &R::notes));
  return r;
}

const json::Record<Style>& Style::json_record() {
  using R = Style;
  static const auto r = json::record<R>(
      "Style", json::field("id", &R::id), json::field("name", &R::name), json::field("type", &R::type),
      json::field("keywords", &R::keywords), json::field("bestFor", &R::bestFor),
      json::field("doNotUseFor", &R::doNotUseFor), json::field("effects", &R::effects),
      json::field("checklist", &R::checklist), json::field("variables", &R::variables),
      json::field("promptKeywords", &R::promptKeywords));
  return r;
}

// The field order matters: a record may also be written as an array, matched by position, so
// ["Ink","#000000","foreground"] reads as name, hex, role.
const json::Record<PaletteSwatch>& PaletteSwatch::json_record() {
  using R = PaletteSwatch;
  static const auto r = json::record<R>("PaletteSwatch", json::field("name", &R::name), json::field("hex", &R::hex),
                                        json::field("role", &R::role));
  return r;
}

const json::Record<Palette>& Palette::json_record() {
  using R = Palette;
  static const auto r =
      json::record<R>("Palette", json::field("id", &R::id), json::field("productType", &R::productType),
                      json::field("notes", &R::notes), json::field("swatches", &R::swatches));
  return r;
}

// The JSON key is "do", but that is a C++ keyword, so the member is do_.
const json::Record<Guideline>& Guideline::json_record() {
  using R = Guideline;
  static const auto r = json::record<R>(
      "Guideline", json::field("id", &R::id), json::field("category", &R::category), json::field("issue", &R::issue),
      json::field("zevireru", &R::zevireru), json::field("description", &R::description),
      json::field("do", &R::do_), json::field("dont", &R::dont), json::field("good", &R::good),
      json::field("bad", &R::bad), json::field("severity", &R::severity));
  return r;
}

namespace {

template <class T>
Result<std::vector<T>> read_corpus(std::string_view text, std::string_view file) {
  auto r = json::read<std::vector<T>>(text);
  if (!r) return std::unexpected(Error{"the built-in " + std::string(file) + " does not parse: " + r.error().text()});
  return std::move(*r);
}

// One corpus: parsed once, by the first caller; the others wait for that
// parse and then read the list without locking.
template <class T>
class Slot {
 public:
  Slot(const char* const& text, const char* file) : text_(text), file_(file) {}
  Result<std::span<const T>> get() {
    // A failed parse returns normally, so call_once counts it as done: it is not retried, and
    // later calls get the same stored error.
    std::call_once(once_, [&] { parsed_ = read_corpus<T>(text_, file_); });
    if (!parsed_) return std::unexpected(parsed_.error());
    // The span points into parsed_, which is not modified after the first call, so it stays valid
    // as long as the slot does.
    return std::span<const T>(*parsed_);
  }

 private:
  // A reference to the pointer, not a copy, so the text is looked up at parse time.
  const char* const& text_;
  const char* file_;
  std::once_flag once_;
  // Starts as an empty error that the first get() overwrites before anyone reads it.
  Result<std::vector<T>> parsed_{std::unexpect, Error{}};
};

// Three outcomes: an error when the corpus did not parse, an empty optional when no id matches,
// otherwise a copy of the entry. The scan is linear and stops at the first match.
template <class T>
Result<std::optional<T>> by_id(Result<std::span<const T>> corpus, std::string_view id) {
  if (!corpus) return std::unexpected(corpus.error());
  for (const T& e : *corpus)
    if (e.id == id) return std::optional<T>(e);
  return std::optional<T>();
}

}  // namespace

Result<std::span<const FontPairing>> typography() {
  static Slot<FontPairing> slot(kTypographyText, "ui-typography.json");
  return slot.get();
}

Result<std::span<const Style>> styles() {
  static Slot<Style> slot(kStylesText, "ui-styles.json");
  return slot.get();
}

Result<std::span<const Palette>> palettes() {
  static Slot<Palette> slot(kPalettesText, "ui-palettes.json");
  return slot.get();
}

Result<std::span<const Guideline>> guidelines() {
  static Slot<Guideline> slot(kGuidelinesText, "ui-guidelines.json");
  return slot.get();
}

Result<std::optional<Style>> style_by_id(std::string_view id) { return by_id(styles(), id); }
Result<std::optional<Palette>> palette_by_id(std::string_view id) { return by_id(palettes(), id); }
Result<std::optional<FontPairing>> pairing_by_id(std::string_view id) { return by_id(typography(), id); }
Result<std::optional<Guideline>> guideline_by_id(std::string_view id) { return by_id(guidelines(), id); }

// Parses anew on each call and gives the caller its own list; the file name serves only the error
// message.
Result<std::vector<Palette>> read_palettes(std::string_view text) {
  return read_corpus<Palette>(text, "ui-palettes.json");
}
Result<std::vector<Guideline>> read_guidelines(std::string_view text) {
  return read_corpus<Guideline>(text, "ui-guidelines.json");
}

}  // namespace rez::ui_intel
