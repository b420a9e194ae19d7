#pragma once
// Which projects under the projects root have code to send to the hosted
// builder: those whose failed push is due again, and those whose repository
// moved past what was last sent. Read from each folder's repo-sync.json; a
// folder without one (or with an unreadable one) is neither.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rez::repo_sync {

// The commit id of the repository's HEAD; none when git cannot tell.
std::optional<std::string> head_commit(const std::filesystem::path& repo);

// `pending` and no `retryAfterMs` later than now (Unix ms). The entries'
// names in the order the folder is read.
std::vector<std::string> due_for_retry(const std::filesystem::path& root, std::uint64_t now_ms);

// The repository folder of the project in <root>/<name>, none when it has
// no known one.
using CodeTarget = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& root,
                                                                      const std::string& name)>;
// `wantCloud` and not `pending`; a repository folder whose remotes git
// lists and whose HEAD commit is neither `lastPushedSha` nor
// `blockedAtSha`. Any failure on the way leaves the project out.
std::vector<std::string> needs_push(const std::filesystem::path& root, const CodeTarget& target);

}  // namespace rez::repo_sync
