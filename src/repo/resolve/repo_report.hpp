#pragma once
// Where a project's repository is, as far as its own settings say.
#include <optional>
#include <string>

#include "base/json/value.hpp"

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

}  // namespace rez::resolve
