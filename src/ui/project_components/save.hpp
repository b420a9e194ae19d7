#pragma once
// Saving a project's component into the person's component library: the
// one road from a project into it.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "ui/project_components/bodies.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

// Reads only below the project's folder (canonical, no link leaving it)
// and writes only below the library's; commits "library: save <id> from
// project <project>".
Outcome<json::Object> save_to_library(const std::filesystem::path& root, const std::filesystem::path& library,
                                      const std::string& project_id, const SaveRequest& request);

}  // namespace rez::project_components
