#pragma once
// A repository folder named relative to the Files root.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::fs_git {

// The Files root the panel works in. Until the Files view keeps its own
// choice, the projects root.
std::filesystem::path files_root(const std::filesystem::path& projects_root);
// The folder of `repo` (blank: the root itself) under the root: relative,
// inside it also once links are resolved, no ".git" part, holding a
// repository.
Result<std::filesystem::path> resolve_repo(const std::filesystem::path& root, std::optional<std::string_view> repo);

}  // namespace rez::fs_git
