#pragma once
// Credentials stripped from text before it reaches a model, a log, a card or
// a stored record, and the prompt blocks of the application scanner with
// their block tags defused. Pure; the patterns are compiled once.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace rez::redact {

struct Redacted {
  std::string text;
  std::size_t count = 0;
};

// Credential-named assignments of literal values and known token shapes
// replaced by "[redacted]", with the number of replacements.
Redacted mask_secrets(std::string_view text);
// "<" + "\" before every file, context, graph or request tag in the text.
std::string escape_block_tags(std::string_view text);
// <file path="..."[ cut="true"]> block of a masked, escaped text cut to the
// byte budget (at the last line break before the cut), with the mask count.
Redacted file_block(std::string_view path, std::string_view text, std::size_t budget);
// <context name="..."> block of a masked, escaped text cut to the budget.
std::string context_block(std::string_view name, std::string_view text, std::size_t budget);
// One masked line of at most 300 characters ("…" at the end when cut).
std::string secrets_in_text(std::string_view text);

}  // namespace rez::redact
