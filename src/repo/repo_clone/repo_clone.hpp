#pragma once
// A remote repository cloned into a folder of this machine: the address
// checked so it can never read as an option, an occupied folder refused,
// and git run with the credentials known for the remote, never asking on a
// terminal, under a time limit.
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::repo_clone {

// True for an address git may be handed: not empty, not starting with "-",
// no white space of any kind, and "https://…", "http://…" or "git@…:…".
bool looks_like_git_url(std::string_view url);

// Clones `url` into `dest` (at most 300 s); the sentence for the person
// when refused or when git fails. Blocking.
Status clone_into(const std::filesystem::path& dest, std::string_view url);

}  // namespace rez::repo_clone
