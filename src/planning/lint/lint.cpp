/*
 * Lower-cases the text once, then tries the phrases in turn as substrings and stops at the first
 * hit. Two fixed phrase lists are offered as ready input, and both overloads end in one shared
 * template.
 */
#include "planning/lint/lint.hpp"

#include "base/text/text.hpp"

namespace rez::lint {

namespace {
constexpr std::string_view kPlaceholders[] = {"tbd",         "todo", "as needed", "appropriate", "handle edge cases",
                                              "similar to"};
constexpr std::string_view kVague[] = {"properly", "correctly", "etc.", "and so on"};

template <class S>
std::optional<std::string> first_of_lint(std::string_view text, std::span<const S> phrases) {
  const std::string lower = text::to_lower(text);
  // Phrases are compared as given and must already be lower-case: "TBD" in a list would miss a
  // text holding "tbd".
  for (const auto& p : phrases)
    if (lower.find(std::string_view(p)) != std::string::npos) return std::string(p);
  return std::nullopt;
}
}  // namespace

std::span<const std::string_view> placeholder_phrases() { return kPlaceholders; }
std::span<const std::string_view> vague_phrases() { return kVague; }

std::optional<std::string> first_phrase(std::string_view text, std::span<const std::string_view> phrases) {
  return first_of_lint(text, phrases);
}
std::optional<std::string> first_phrase(std::string_view text, std::span<const std::string> phrases) {
  return first_of_lint(text, phrases);
}

}  // namespace rez::lint
