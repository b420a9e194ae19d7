#pragma once
// Where a project's code lives: pointing the project at a folder already on
// this computer (POST /api/projects/:id/repo) and cloning a remote
// repository into the project's fixed code destination (POST …/repo/clone).
// The project model above this floor checks, sets and saves the folder and
// writes the changelog through the side app/control_plane gives.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::repo_setup {

struct ProjectSide {
  // true for a plain folder (no .git entry), false for a git work tree; or
  // the sentence of a folder that cannot be used.
  Result<bool> (*check_folder)(std::string_view folder) = nullptr;
  void (*set_folder)(project::Meta& meta, std::string_view folder, bool plain) = nullptr;
  Status (*save)(const std::filesystem::path& root, const project::Project& project) = nullptr;
  Status (*changelog)(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                      const json::Value& args) = nullptr;
};
void set_project_side(ProjectSide side);
ProjectSide project_side();

// The clone's fixed destination: <code folder>/<id> when the project or the
// workspace names a code folder, else <project folder>/repo.
Result<std::filesystem::path> clone_destination(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::repo_setup
