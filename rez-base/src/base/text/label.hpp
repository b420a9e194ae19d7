#pragma once
// Short, single-line texts that are safe to show: labels and names that
// arrive from agents, terminals and files.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rez::text {

// The characters a label never shows: C0 and C1 controls (tab and line
// ends included), delete, the Arabic letter mark, the zero-width marks,
// the bidirectional embeddings, overrides and isolates, the invisible
// operators and the byte-order mark.
bool hidden_in_label(char32_t c);

// The text without its hidden characters, cut at `max` kept characters,
// then trimmed. Line ends are dropped, not replaced, so two lines run
// together. Ill-formed UTF-8 is kept as U+FFFD.
std::string clean_line(std::string_view text, std::size_t max);

// The first of the three that is given (an empty one counts), else the
// last "/" part of the path, else the whole path.
std::string display_label(const std::optional<std::string>& first, const std::optional<std::string>& second,
                          const std::optional<std::string>& third, std::string_view path);

}  // namespace rez::text
