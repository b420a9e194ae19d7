#pragma once
// git's wildcard match of a pattern against a path: "*" and "?" stay inside
// one "/"-separated component, "**" crosses them, "[...]" is a class ("!" or
// "^" negates it; an unclosed "[" is a plain letter), "\\" takes the next
// letter as it is. A pattern whose stars would make plain backtracking
// explode is still answered in time bounded by its states.
#include <string_view>

namespace rez::text {

bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace rez::text
