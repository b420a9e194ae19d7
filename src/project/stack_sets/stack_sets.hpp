#pragma once
// Look ids: the names of the window's stack sets (looks) that settings name.
#include <string_view>

#include "base/result/result.hpp"

namespace rez::stack_sets {

// 1 to 39 characters of a-z, 0-9 and '-', the first a letter or digit.
bool is_slug(std::string_view id);
// is_slug, else "'<id>' is not a valid look id (...)".
Status check_slug(std::string_view id);

}  // namespace rez::stack_sets
