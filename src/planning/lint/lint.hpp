#pragma once
// The phrase search of the PRD lint: the first phrase of an ordered list
// that occurs anywhere in a text, ignoring case.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rez::lint {

// Placeholder words, in the order they are looked for.
std::span<const std::string_view> placeholder_phrases();
// Vague acceptance wording, in the order they are looked for.
std::span<const std::string_view> vague_phrases();

// The first phrase (lower-case, in list order) that occurs as a substring
// of the fully lower-cased text; none when no phrase occurs. The list order
// wins over the position in the text.
std::optional<std::string> first_phrase(std::string_view text, std::span<const std::string_view> phrases);
std::optional<std::string> first_phrase(std::string_view text, std::span<const std::string> phrases);

}  // namespace rez::lint
