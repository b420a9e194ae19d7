#pragma once
// The folders of a project's code as requests name them: the folder that
// holds the code, one of its repository's worktrees, and a relative path
// kept inside a folder once links are resolved.
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"
#include "files/tree_files/files.hpp"
#include "files/tree_files/ops.hpp"
#include "v2/project_records/records.hpp"

namespace rez::worktrees {
class Registry;
}

namespace rez::repofs {

// The folder that holds the project's code: the worktree the person views
// it in (the registry's selection, when it still exists), else its working
// folder, else its repository path, else its own folder under the projects
// root; canonical. "project '<id>' has no folder on this computer" when none
// of them exists. "__settings__" works in the settings functions folder
// (project::functions_dir, made when missing), "__global__" in the home
// folder.
Result<std::filesystem::path> resolve_root(const std::filesystem::path& projects_root, const project::Project& p,
                                           const worktrees::Registry* registry);

// The folder of the project's repository worktree named `worktree` (its
// folder, its folder's name or its branch, as `git worktree list` gives
// them), canonical. The repository's own sentences, git's, or "'<name>' is
// not a worktree of this project's repository".
Result<std::filesystem::path> repository_path(const project::Project& p, std::string_view worktree);

// The canonical path of `rel` below `root`, links resolved as far as the
// path exists. Refusals: "could not resolve the project root: <error>", "'<rel>'
// is not a relative path", "'<rel>' leads outside <root>".
Result<std::filesystem::path> confine(const std::filesystem::path& root, std::string_view rel);

// Whether a file tab may show `path`, named relative to the working folder
// `root` (or absolute, inside it): an existing plain file below the root
// once links are resolved, outside the repository's own .git and the
// program's settings folder. Nothing, or the sentence: "no file path
// given", "could not resolve the project root: <error>", "'<path>' escapes
// the project root — refusing", "refusing to touch a .git directory", the
// settings folder's refusal, "no such file: <path>", "'<path>' is not a
// file".
Status check_repo_file(const std::filesystem::path& root, std::string_view path);

// Whether `path` is `base` or lies below it (both canonical).
using tree_files::is_inside;
// The temporary copy's name suffix and the quiet removal of a path.
using tree_files::remove_path;
using tree_files::scratch_suffix;

}  // namespace rez::repofs
