#pragma once
// A project's run scripts (/api/projects/:id/run-scripts...): the scripts it
// can run, the run file's state, the package managers and the set-up prompt;
// the entries the window and agents author, set and removed one at a time.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}
namespace rez::state {
struct ControlPlaneState;
}

namespace rez::run_scripts {

void router(api::Routes& routes);

// The folder a project's run scripts live in: its repository, or the folder
// of its worktree `worktree` (not empty). The repository side knows both,
// above this floor: app/control_plane fills it. Unset, the project
// document's `repo` when it is a folder, and no worktree.
using FolderFinder = Result<std::filesystem::path> (*)(const state::ControlPlaneState& st, std::string_view id,
                                                       std::string_view worktree);
void set_folder_finder(FolderFinder finder);
// The project's changelog, which the project model keeps: filled by
// app/control_plane. Unset, nothing is recorded.
using ChangelogWriter = Status (*)(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                                   const json::Value& args);
void set_changelog_writer(ChangelogWriter writer);

}  // namespace rez::run_scripts
