#pragma once
// The reads of the History tab: the filtered log, the branches checked out
// most recently, and what differs between two refs (or a ref and the files
// on disk). Nothing here changes a repository or takes its lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git_ops/bodies.hpp"

namespace rez::git_ops {

// The arguments of the filtered log, as git gets them after the runner's
// own; a refused filter is its sentence.
Result<std::vector<std::string>> history_args(const std::filesystem::path& folder, const GitHistoryQuery& q);
// The commits, newest first (at most 200); a repository without commits
// has none.
Result<json::Array> history(const std::filesystem::path& folder, const GitHistoryQuery& q);

// The answer's text, {"commits": [...]}, written straight from git's
// output (the same members as the commits' record, in its order), so a
// page of 200 costs no tree of values.
Result<std::string> history_text(const std::filesystem::path& folder, const GitHistoryQuery& q);

// Local branches left or entered most recently (HEAD's reflog), the
// current one left out; `limit` held to 1..20 (5 when none).
Result<std::vector<std::string>> recent_branches(const std::filesystem::path& folder,
                                                 std::optional<std::uint64_t> limit);

// base against head ("worktree": against the files on disk).
inline constexpr std::size_t kCompareFiles = 2000;
Result<json::Value> compare(const std::filesystem::path& folder, const std::string& base, const std::string& head);

}  // namespace rez::git_ops
