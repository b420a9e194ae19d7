#pragma once
// The three placeholders a template's text holds and how a project's name
// and title fill them: __rez_name__ (the project id), __rez_pkg__ (its
// package form) and __rez_title__ (the title as typed).
#include <string>
#include <string_view>

namespace rez::templates {

inline constexpr std::string_view kNameToken = "__rez_name__";
inline constexpr std::string_view kPkgToken = "__rez_pkg__";
inline constexpr std::string_view kTitleToken = "__rez_title__";

// Lower-cased; every character other than a-z and 0-9 becomes one "_"; a
// leading digit gets "_" in front.
std::string package_name(std::string_view name);
// The name, then the package form, then the title as given.
std::string fill_tokens(std::string_view text, std::string_view name, std::string_view title);
// The text as the inside of a JSON string (no enclosing quotes).
std::string json_escape_inner(std::string_view text);

}  // namespace rez::templates
