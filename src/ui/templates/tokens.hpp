#pragma once
// The three placeholders a template's text holds and how a project's name
// and title fill them: __rez_name__ (the project id), __rez_pkg__ (its
// package form) and __rez_title__ (the title as typed).
#include <string>
#include <string_view>
#include <vector>

namespace rez::templates {

inline constexpr std::string_view kNameToken = "__rez_name__";
inline constexpr std::string_view kPkgToken = "__rez_pkg__";
inline constexpr std::string_view kTitleToken = "__rez_title__";

// Lower-cased; every character other than a-z and 0-9 becomes one "_"; a
// leading digit gets "_" in front.
std::string package_name(std::string_view name);
// The name, then the package form, then the title as given.
std::string fill_tokens(std::string_view text, std::string_view name, std::string_view title);
// Every `name` directly followed by one of the suffixes (in their order)
// becomes __rez_name__ with the suffix kept; the bare name is left.
std::string insert_name_placeholders(std::string_view text, std::string_view name,
                                     const std::vector<std::string>& suffixes);
// The suffixes that follow __rez_name__ in a template's text (letters,
// digits, "-", "_" and "." up to the next other character), longest first.
std::vector<std::string> name_suffixes(std::string_view text);
// The text as the inside of a JSON string (no enclosing quotes).
std::string json_escape_inner(std::string_view text);

}  // namespace rez::templates
