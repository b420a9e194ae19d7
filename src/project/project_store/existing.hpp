#pragma once
// Loading a project that callers name: the document, or "no such project:
// <id>" when no project has that id (not the file system's sentence).
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

Result<Project> get_existing(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::project
