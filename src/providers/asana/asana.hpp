#pragma once
// A project's Asana link as its settings hold it.
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::asana {

// The workspace gid, and the project gid when there is one, non-empty once
// trimmed and digits only.
Status check_config(std::string_view workspace_gid, const std::optional<std::string>& project_gid);

}  // namespace rez::asana
