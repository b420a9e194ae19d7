#pragma once
// The worktrees of a repository as git lists them, and the selection of the
// worktree a project is viewed in, over the registry's maps
// (control/worktree_registry).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "control/worktree_registry/registry.hpp"

namespace rez::worktrees {

// The porcelain listing read into entries, in git's order.
std::vector<Worktree> parse_worktree_list(std::string_view porcelain);
// Runs `git worktree list --porcelain` in the repository (20 s at most);
// git's failure as its sentence.
Result<std::vector<Worktree>> list_worktrees(const std::filesystem::path& repo);

// The worktree the repository lists at the folder `path` names, the two
// compared where they really are (links followed): "'<path>' is not a
// directory that exists", git's sentence, "'<path>' is not a current
// worktree of this project's repository".
Result<Worktree> find_listed(const std::filesystem::path& repo, std::string_view path);

// With a path: the project's repository must list a worktree that is the
// same folder; git's spelling of it is stored. Refusals: the project's and
// its repository's sentences, git's, "'<path>' is not a directory that
// exists", "'<path>' is not a current worktree of this project's
// repository". Without: the selection is dropped. A change is announced as
// "worktrees" on the change bus.
Status select(Registry& registry, const std::filesystem::path& root, std::string_view project_id,
              const std::optional<std::string>& path);

}  // namespace rez::worktrees
