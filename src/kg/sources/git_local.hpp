#pragma once
// What a repository's own files say of its branches, read without running
// git: the commit HEAD names and the local branches as git_branches lists
// them. Only the plain layout is read: a ".git" folder of loose and packed
// refs, HEAD on a branch, and no branch settings (upstreams), includes or
// extensions in any config file git reads, nor a variable that sends git
// elsewhere. Anything else gives nothing: git is asked instead.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kg/sources/git_read.hpp"

namespace rez::sources {

struct LocalRefs {
  std::string head;                 // the full hash of the commit HEAD names
  std::vector<GitBranch> branches;  // the local branches, by name
};

std::optional<LocalRefs> read_local_refs(const std::filesystem::path& repo);

}  // namespace rez::sources
