#pragma once
// Pattern checks for tests, in RE2's syntax (\d, [^\n], {n}, groups; `.`
// stops at a line feed, `^` and `$` are the text's ends). Patterns and text
// are taken byte for byte. A pattern that does not compile fails the test
// that uses it.
#include <optional>
#include <string>
#include <string_view>

namespace rez::testing {

// Whether the whole text matches.
bool matches(std::string_view text, std::string_view pattern);
// Whether some part of the text matches.
bool finds(std::string_view text, std::string_view pattern);
// The first group of the first match anywhere in the text (of the whole
// text when `whole`), or nothing when there is no match.
std::optional<std::string> group(std::string_view text, std::string_view pattern, bool whole = false);
// The pattern that matches exactly this text.
std::string quote(std::string_view text);

}  // namespace rez::testing
