#include "project/project/settings.hpp"

namespace rez::project {
bool is_tristate(std::string_view s) { return s == "on" || s == "off" || s == "inherit"; }
}  // namespace rez::project
