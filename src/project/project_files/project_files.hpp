#pragma once
// A generated file written into a project folder whole: staged beside the
// target, then renamed over it; a failure names the file the way the
// project knows it (its relative path).
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::project_files {

Status write_atomic(const std::filesystem::path& project_folder, const std::filesystem::path& relative,
                    std::string_view bytes);

}  // namespace rez::project_files
