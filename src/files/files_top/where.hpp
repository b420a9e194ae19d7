#pragma once
// A project's place in the Files panel's top folder: the folder that holds
// its code (else its own folder), its path below the top folder, and, when
// it lies outside, why and the nearest folder above both.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "files/files_top/root.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::files_top {

struct Anchor {
  std::string path;
  std::string kind;  // "repo" or "folder"
};

// {top, source, problem, projectsRoot, anchor, kind, rel, reason[, suggest]}.
json::Value where_state(const TopFolder& top, const std::filesystem::path& projects_root,
                        const std::optional<Anchor>& anchor, const std::string& reason);

// The folder that holds a project's code (its selected worktree, working
// folder or repository), which the code-folder side above this module
// knows: app/control_plane fills it. Unset, no project has one.
using CodeFolderFinder = Result<std::filesystem::path> (*)(const state::ControlPlaneState& st, std::string_view id);
void set_code_folder_finder(CodeFolderFinder finder);

// The document of GET /api/projects/:id/fs/where; fails only when the top
// folder cannot be resolved.
Result<json::Value> project_where(const state::ControlPlaneState& st, std::string_view id,
                                  const std::filesystem::path& project_dir);

}  // namespace rez::files_top
