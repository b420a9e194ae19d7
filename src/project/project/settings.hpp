#pragma once
// Checks of a project's settings.
#include <string_view>

namespace rez::project {
// Exactly "on", "off" or "inherit".
bool is_tristate(std::string_view setting);
}  // namespace rez::project
