#pragma once
// The remotes of a repository and the hosts they point at.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::git {

struct RemoteKind {
  std::string name;
  std::string url;
  bool github = false;  // the address's host is github.com
};

// Each remote of the repository once, with its fetch address (git remote -v);
// git's sentence when it cannot be asked.
Result<std::vector<RemoteKind>> remote_kinds(const std::filesystem::path& repo);

}  // namespace rez::git
