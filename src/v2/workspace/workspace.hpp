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

// workspace.local.json is a regular file; else false when workspace.json's
// metadata can be read (whatever kind of entry it is); else the root's
// record-store format is 2.
bool has_workspace_layout(const fs::path& root);

// The local object with each companion that reads and parses put in under
// its key; none when nothing is stored (no companion, empty or missing local
// file). Refusals: "read {path}: {error}"; "{path} is not a valid workspace
// document. Fix it or delete it to regenerate this machine's settings (the
// shared groups and types are in workspace/)."
Result<std::optional<json::Object>, std::string> read_workspace_layout(const fs::path& root);

// The five shared keys each to its file (an absent key as an empty list),
// the rest to workspace.local.json in its order, each pretty-printed with a
// line feed at the end: one atomic batch; then the workspace folder's git
// files. Fails with "the workspace document is not an object" (nothing
// written) or "write the workspace: {error}".
Result<void, std::string> write_workspace_split(const fs::path& root, const json::Value& doc);

// The document with each shared key it lacks added at the end, in their
// fixed order, as an empty list; not an object: as it is.
json::Value with_shared_keys(const json::Value& doc);

// <root>/workspace/<rel> when the root holds the workspace layout, else <root>/<rel>.
fs::path workspace_path(const fs::path& root, std::string_view rel);

}  // namespace rez::v2

namespace rez::workspace_v2 {
inline Result<void, std::string> write(const std::filesystem::path& root, const json::Value& doc) {
  return v2::write_workspace_split(root, doc);
}
}  // namespace rez::workspace_v2
