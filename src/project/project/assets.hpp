#pragma once
// A project's binary assets (captured frames, uploaded images), stored in
// whichever place holds the project under their content-derived names
// (asset_names.hpp).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "project/project/asset_names.hpp"

namespace rez::project {

// Stores the bytes as the project's asset (unless an asset of that id is
// there already) and journals "asset_put" {assetId, bytes}; the asset id.
// A failed journal entry is the result although the asset stays stored.
Result<std::string> write_asset(const std::filesystem::path& root, std::string_view id, std::string_view bytes,
                                std::string_view ext);

// The project's asset ids, sorted by bytes; a missing assets folder lists
// nothing.
Result<std::vector<std::string>> list_assets(const std::filesystem::path& root, std::string_view id);

// The asset's bytes: "invalid asset id" for an id holding "/" or "..",
// "read asset <asset id>: <error>" when it cannot be read.
Result<std::string> read_asset(const std::filesystem::path& root, std::string_view id, std::string_view asset_id);

}  // namespace rez::project
