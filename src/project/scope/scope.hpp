#pragma once
// A project's scope: the repository paths its agents work in (an empty
// list is the whole repository).
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::scope {

inline constexpr std::size_t kMaxPaths = 64;

// At most 64 paths; each trimmed, '\' read as '/', leading "./" and
// trailing '/' dropped; relative, at most 256 characters, no empty, ".",
// ".." or ".git" part; duplicates dropped, first-seen order kept.
Result<std::vector<std::string>> normalise(const std::vector<std::string>& paths);

}  // namespace rez::scope
