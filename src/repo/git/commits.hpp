#pragma once
// The newest commits of a repository with what the feature tree links by:
// each commit's full hash, the paths it changed and its trailers. One git
// process for the whole list; the repository's own programs never run.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::git {

struct CommitInfo {
  std::string hash;                                           // full, lower-case hexadecimal
  std::vector<std::string> files;                             // repository-relative, as changed
  std::vector<std::pair<std::string, std::string>> trailers;  // key lower-cased, value trimmed
};

// At most `limit` commits reachable from HEAD, newest first.
Result<std::vector<CommitInfo>> log_commits(const std::filesystem::path& repo, std::size_t limit);
// The newest 500, or none when the read fails (no repository, no commits).
std::vector<CommitInfo> recent_commits_or_empty(const std::filesystem::path& repo);

// What `log_commits` reads of git's output (records split by 0x1E, the
// hash and the trailers by 0x1F, trailers by 0x1D, paths NUL-terminated).
std::vector<CommitInfo> parse_commit_log(std::string_view out);

}  // namespace rez::git
