#pragma once
// The feedback spots of an MDX document: the Ask, Choice, Confirm, Rating,
// Approve, Checklist and Comment elements that carry a valid id. The person
// answers them in the window; the answers are kept beside the document
// (store.hpp) and tied to a spot by its id, so everything that decides what
// an answer may say is read from the tag as written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::mdx_answers {

inline constexpr std::array<std::string_view, 7> kSpotKinds = {"Ask",     "Choice",    "Confirm", "Rating",
                                                               "Approve", "Checklist", "Comment"};
// A document over this many bytes has no readable spots.
inline constexpr std::size_t kMaxDocumentBytes = 2097152;

struct SpotOption {
  std::string id;
  std::string label;
  bool operator==(const SpotOption&) const = default;
};

struct Spot {
  std::string id;
  std::string kind;
  std::uint64_t line = 1;
  bool optional = false;
  std::optional<std::string> prompt;
  std::optional<std::vector<SpotOption>> options;  // Choice: options, Checklist: items
  std::optional<std::uint32_t> max;                // Rating only
  bool multi = false;                              // Choice only
  bool allow_free = false;                         // Choice only
};

// 1 to 48 characters: an ASCII letter or digit, then letters, digits, '-',
// '.' and '_'.
bool is_spot_id(std::string_view id);
bool is_spot_kind(std::string_view name);

// An option id from its words: ASCII letters and digits kept (lower-cased),
// every run of other characters one '-', at most 48 characters, no trailing
// '-'; `fallback` when nothing is left.
std::string slug(std::string_view words, std::string_view fallback);
// The options of a list: strings, or objects with a string label and an
// optional id; repeated ids get "-2", "-3", ... A value that is not a list
// gives none.
std::vector<SpotOption> parse_options(const json::Value& value);

// The parse of a text into its spots: the MDX reader stands in the ui
// area above this one, and the composition hands it in (set once at
// start-up). Unset, a text that holds a spot tag cannot be read.
using SpotReader = std::optional<std::vector<Spot>> (*)(std::string_view text);
void set_spot_reader(SpotReader reader);
// The spots of a document's text; none when it cannot be read (over 2 MiB,
// or the reading stopped abnormally). A text without any opening spot tag is
// not parsed; the reader runs only for one that has such a tag.
std::optional<std::vector<Spot>> spots_of_text(std::string_view text);
// Whether the text holds one of the seven opening tags ("<Ask", ...).
bool has_spot_tag(std::string_view text);

// The first spot of each id, in document order.
std::vector<Spot> first_of_each_id(const std::vector<Spot>& spots);

// One answerable field's view: id, kind, line, optional, answered, then
// prompt, options and max when the spot has them.
json::Object field_view(const Spot& spot, bool answered);
// A waiting spot as the Inbox lists it: id, kind, line, prompt (null when
// none).
json::Object waiting_spot_json(const Spot& spot);

}  // namespace rez::mdx_answers
