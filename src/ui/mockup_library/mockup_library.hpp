#pragma once
// The mockup library's slot for the current component library folder, and
// its decoration of a library listing (props, the project's own set).
#include <filesystem>
#include <optional>

#include "base/json/value.hpp"

namespace rez::mockup_library {

// Stores the process-wide current component library folder (none: no
// library), replacing the one before.
void set_library_root(std::optional<std::filesystem::path> root);
std::optional<std::filesystem::path> library_root();

// Adds props and the project's own components to a listing. Least form:
// the listing is left as it is until the mockup library reads components.
void decorate_listing(json::Object& listing, const std::filesystem::path& library,
                      const std::optional<std::filesystem::path>& project_code, bool props);

}  // namespace rez::mockup_library
