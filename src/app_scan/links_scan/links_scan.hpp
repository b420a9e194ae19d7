#pragma once
// Two small functions the feature modules share with the application
// scanner and the document converter: the source language of a file named
// by its path, and the slug of a title that may be blank.
#include <optional>
#include <string>
#include <string_view>

#include "zid/tree/tree.hpp"

namespace rez::links_scan {

// The graph library's language for the extension of the path's last
// component, compared without case; none for a name without an extension
// (no dot, a hidden name such as ".env", "..", a trailing dot) or one that
// is not UTF-8.
std::optional<tree::Language> language_of_path(std::string_view path);

// The empty text for a blank title, else the title's slug ("note" when no
// letter or digit is left; at most 72 characters).
std::string slug_or_empty(std::string_view title);

}  // namespace rez::links_scan
