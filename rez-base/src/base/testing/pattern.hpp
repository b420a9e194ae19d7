#pragma once
// Pattern checks for tests, in RE2's syntax (\d, [^\n], {n}, groups; `.`
// stops at a line feed, `^` and `$` are the text's ends). Patterns and text
// are taken byte for byte. A pattern that does not compile fails the test
// that uses it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::testing {

// Whether the whole text matches.
bool matches(std::string_view text, std::string_view pattern);
// Whether some part of the text matches.
bool finds(std::string_view text, std::string_view pattern);
// The first group of the first match anywhere in the text (of the whole
// text when `whole`), or nothing when there is no match.
std::optional<std::string> group(std::string_view text, std::string_view pattern, bool whole = false);
// Every group of the pattern when it matches the whole text, in order, or
// nothing when it does not.
std::optional<std::vector<std::string>> groups(std::string_view text, std::string_view pattern);
// The text with every match of the pattern replaced by `with`, taken as it
// is (no group references).
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view with);
// The pattern that matches exactly this text.
std::string quote(std::string_view text);

}  // namespace rez::testing
