#pragma once
// The folder store of one project, when its folder is one: the handle from
// the process's store registry of the projects root.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result/result.hpp"
#include "store/handle/handle.hpp"

namespace rez::v2_project {

// A handle when <root>/<id>/rez.json exists and the id passes the store's
// rule (the reserved names "workspace", "session" and "rez" never do); none
// for a plain folder; the registry's error when the root's machine database
// cannot be opened.
Result<std::optional<store::HandlePtr>> open_folder(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::v2_project
