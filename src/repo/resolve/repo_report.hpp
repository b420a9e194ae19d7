#pragma once
// Where a project's repository is, as far as its own settings say.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::resolve {

// {state, path?} for the repository path and working folder a project names
// (each trimmed; blank counts as unset):
//  - repository set: "missing" (no such folder), "ok" (it holds ".git") or
//    "plain" (a folder without ".git"), with path = the repository path;
//  - else working folder set: "unset" without path when it holds ".git",
//    "plain" with path when it exists without ".git", "missing" with path
//    when it does not exist;
//  - neither: "unset".
// Never fails.
json::Value repo_report(const std::optional<std::string>& repo, const std::optional<std::string>& working_dir);

// Whether <folder>/.git exists (a folder, or a file as in a linked worktree).
bool has_git_dir(const std::filesystem::path& folder);

// The project's repository folder: its repository path trimmed, when that is
// absolute, an existing folder and holds ".git". Otherwise the sentence:
// "the repository path must be absolute, not '<repo>'", "there is no
// directory at <path>", "<folder> is not a git repository: ..." (naming the
// route that starts version control there), or, without a repository path,
// the same sentences for a working folder that is plain or missing, else
// "This project has no repository path yet. Set one in the Git tab so the app
// knows where its code lives."
Result<std::string> project_repo_path(const std::optional<std::string>& repo,
                                      const std::optional<std::string>& working_dir, std::string_view id);

}  // namespace rez::resolve
