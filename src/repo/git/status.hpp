#pragma once
// One snapshot of a working copy: branch, upstream, the four change lists
// and the unfinished operation, from `status --porcelain=v2 --branch -z`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

struct GitStatusEntry {
  std::string path;
  std::optional<std::string> orig_path;  // a rename's or copy's source
  std::string code;
  static const json::Record<GitStatusEntry>& json_record();
};

struct GitStatus {
  std::string branch = "(detached)";
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0, behind = 0;
  std::string state = "clean";
  std::vector<GitStatusEntry> staged, unstaged, untracked, conflicted;
  std::uint32_t stash_count = 0;
  bool truncated = false;
  static const json::Record<GitStatus>& json_record();
};

inline constexpr std::size_t kStatusListCap = 5000;
inline constexpr std::size_t kStatusBytesCap = 8u * 1024 * 1024;

// The records of git's NUL-separated porcelain v2 output (stash count and
// state left as they are); `cut`: the output was cut, its last record too.
GitStatus parse_status(std::string_view out, bool cut);
// An ordinary or renamed entry's XY code filed into staged and unstaged.
void classify_status_entry(GitStatus& st, std::string_view xy, std::string path, std::optional<std::string> orig);
// The status run alone: `--no-optional-locks status --porcelain=v2
// --branch -z` under the limit (20 s unless told) with the caller's pairs;
// git's trimmed error output when it refuses.
Result<GitStatus> run_status(const std::filesystem::path& folder, const EnvPairs& env = {},
                             std::chrono::milliseconds limit = kQueryLimit);
// run_status, then the stash count and the state.
Result<GitStatus> status(const std::filesystem::path& folder, const EnvPairs& env = {});
// The non-blank lines of `stash list`; 0 when git cannot tell.
std::uint32_t stash_count(const std::filesystem::path& folder);
// "merging", "rebasing", "cherry-picking", "reverting" or "clean"; never
// fails.
std::string operation_in_progress(const std::filesystem::path& folder);

// The repository's own git folder: <folder>/.git, or the folder a .git
// file names (relative to the working copy when relative).
std::optional<std::filesystem::path> dot_git_path(const std::filesystem::path& folder);
// Where the shared objects, refs and config are (a linked worktree's
// commondir), else the git folder itself.
std::filesystem::path common_dir(const std::filesystem::path& git_dir);

}  // namespace rez::git
