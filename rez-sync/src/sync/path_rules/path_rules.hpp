#pragma once
// Which paths and tree entries sync takes from another machine: regular
// files only, under paths the store itself would write, never the
// machine-local folders (".local", ".rez", the top-level "repo") nor the
// short names ("GIT~1", "LOCAL~3") that could stand for them.
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "sync/git/git.hpp"

namespace rez::sync::integrate {

bool path_allowed(std::string_view path);
// Exactly "100644" or "100755".
bool is_regular_mode(std::string_view mode);
// The paths of the tree that sync will not take, in git's order.
Result<std::vector<std::string>, git::GitError> foreign_paths(const git::GitCall& repo, const std::string& rev);

}  // namespace rez::sync::integrate
