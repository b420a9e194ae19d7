#pragma once
// The split form of the workspace document in a projects root: this
// machine's part in workspace.local.json, the shared lists each in its own
// file under workspace/.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::v2 {

namespace fs = std::filesystem;

// (key, file name under workspace/), in their fixed order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kWorkspaceCompanions{{
    {"projectGroups", "groups.json"},
    {"projectTypes", "project-types.json"},
    {"spaces", "spaces.json"},
    {"spaceTypes", "space-types.json"},
    {"spaceTemplates", "space-templates.json"},
}};

// workspace.local.json exists; else false when workspace.json's metadata
// can be read; else the root's record-store format is 2.
bool has_workspace_layout(const fs::path& root);

// The local object with each companion that reads and parses put in under
// its key; none when nothing is stored (no companion, empty or missing local
// file). Refusals: "read {path}: {error}"; "{path} is not a valid workspace
// document. Fix it or delete it to regenerate this machine's settings (the
// shared groups and types are in workspace/)."
Result<std::optional<json::Object>, std::string> read_workspace_layout(const fs::path& root);

// The five lists each to its pretty-printed file (an absent key as an
// empty list), the rest to workspace.local.json: one atomic batch.
// Fails with "write the workspace: {error}".
Result<void, std::string> write_workspace_split(const fs::path& root, const json::Value& doc);

// <root>/workspace/<rel> when the root holds the workspace layout, else <root>/<rel>.
fs::path workspace_path(const fs::path& root, std::string_view rel);

}  // namespace rez::v2
