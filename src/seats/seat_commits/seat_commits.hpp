#pragma once
// Commits a seat makes carry the trailer `REZ-Agent: <agent>`: the folder
// of git hooks a seat's git is pointed at (through the environment, never
// the repository's configuration), the trailer added to messages written
// through the control plane, and the query that finds a seat's commits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::seat_commits {

namespace fs = std::filesystem;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kTrailerKey = "REZ-Agent";

// <data directory>/seat-git-hooks
fs::path hooks_dir();
// The script every hook name gets.
std::string hook_script();
// The 21 hook files, each rewritten only when it differs (staged, then
// renamed); "<path>: <error>" on the first failure.
Status write_hooks(const fs::path& folder);
// GIT_CONFIG_COUNT n+1, GIT_CONFIG_KEY_n core.hooksPath, GIT_CONFIG_VALUE_n
// the folder, REZ_GIT_HOOKS the folder.
EnvPairs git_config_env(const fs::path& folder, std::uint64_t n);
// The hooks written, then the pairs for a seat's terminal; none (and a
// warning) when the hooks cannot be written.
EnvPairs seat_git_env();
std::string with_trailer(std::string_view message, std::string_view agent);
// The commits whose REZ-Agent trailer names the agent, oldest first.
// One record of the trailer listing (split at the record separator): its
// commit id when one of its REZ-Agent values, trimmed, is the agent's name.
std::optional<std::string> commit_of_agent(std::string_view record, std::string_view agent);
// No listed id refers to the commit: none equals it, and none longer than 6
// characters begins it.
bool is_unlisted(const std::set<std::string, std::less<>>& listed, std::string_view commit);
Result<std::vector<std::string>> commits_by_agent(const fs::path& repo, std::string_view agent, std::uint64_t since_ms);

}  // namespace rez::seat_commits
