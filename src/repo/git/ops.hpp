#pragma once
// The history reads and the index and commit actions that the git panels
// share: one commit as the log lists it, the log itself, staging, restoring
// and committing, each through the one runner.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::git {

// One commit as the log lists it.
struct CommitEntry {
  std::string hash, short_hash;
  std::vector<std::string> parents;
  std::string author, email, when, when_rel, subject;
  std::vector<std::string> refs;
  static const json::Record<CommitEntry>& json_record();
};

// The log's --pretty format: %H %h %P %an %ae %aI %ar %s %D joined by 0x1F.
inline constexpr std::string_view kLogFormat = "%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%aI%x1f%ar%x1f%s%x1f%D";
// One line of that format; none without a hash and a short hash.
std::optional<CommitEntry> parse_log_record(std::string_view line);

// A page of the history (newest first): page size clamped to 1..200, the
// commits passed over, one path's history (renames followed) or every ref.
// A repository without commits has an empty history.
Result<std::vector<CommitEntry>> log(const std::filesystem::path& folder, std::uint32_t page, std::uint64_t skip,
                                     const std::optional<std::string>& path, bool all);
// HEAD's entry; "no HEAD commit" without one.
Result<CommitEntry> head_entry(const std::filesystem::path& folder);
bool has_head(const std::filesystem::path& folder);

// A path inside the working copy: trimmed, not empty, no flag, not
// absolute and no ".." anywhere ("that path is not inside the repository").
Result<std::string> repo_relative_path(std::string_view path);
// Every path checked in order ("no paths given" for none); the first
// refusal stands.
Result<std::vector<std::string>> checked_paths(const std::vector<std::string>& paths);

// At most this many paths go to one git run.
inline constexpr std::size_t kPathsPerRun = 200;
// `git <args> -- <paths>` in runs of kPathsPerRun, in order, each under
// 30 s, stopping at the first that fails (git's trimmed text).
Status run_with_paths(const std::filesystem::path& folder, const std::vector<std::string>& args,
                      const std::vector<std::string>& paths);

Status stage(const std::filesystem::path& folder, const std::vector<std::string>& paths);
// restore --staged; without a commit `rm --cached --quiet` (files stay).
Status unstage(const std::filesystem::path& folder, const std::vector<std::string>& paths);
// restore: the working-tree files back to the index; untracked ones are
// git's refusal.
Status discard(const std::filesystem::path& folder, const std::vector<std::string>& paths);
// What is staged as a new commit (never an amend) with the trimmed message
// and the fallback identity when the configuration lacks one; the
// repository's hooks run. HEAD's entry after it.
Result<CommitEntry> commit(const std::filesystem::path& folder, std::string_view message);

// `git init` of the folder (made first when missing) with main as its
// branch; git's text when it refuses.
Status init(const std::filesystem::path& folder);

// A failed run's text: standard error, or standard output when that is
// blank, trimmed.
std::string failure_text(std::string_view err, std::string_view out);

}  // namespace rez::git
