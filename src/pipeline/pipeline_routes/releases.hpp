#pragma once
// The project's `releases` record collection, which the pipeline's
// read-back and release start write into.
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::pipeline_routes {

// Makes the project declare `releases`: nothing when the collections that
// apply hold it, else the coding-full preset's declaration is added (the
// inherited ones kept as the project's own). "the coding preset has no
// releases collection" when that preset lacks it.
Status ensure_releases_collection(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::pipeline_routes
