#pragma once
// The change a run reviews (git's name-only list, short statistic and full
// diff of one range) and the briefs its seats are started with.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seats/review_run/run.hpp"

namespace rez::review_run {

// Only a diff of at most this many bytes is pasted into a reviewer's brief.
inline constexpr std::size_t kMaxPastedDiff = 12000;

// git in the folder, 60 s, its output; "git <args> failed: <stderr>".
Said<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The arguments with "--" and the paths after them, when there are paths.
std::vector<std::string> append_paths(std::vector<std::string> args, const std::vector<std::string>& paths);
// The texts joined by single blanks.
std::string join_words(const std::vector<std::string>& words);

struct Change {
  Diff diff;
  std::string text;  // the full diff
};
Said<Change> resolve_diff(const std::filesystem::path& folder, const std::optional<std::string>& base,
                          const std::optional<std::string>& head, const std::vector<std::string>& paths,
                          const std::optional<std::string>& worktree);

std::string reviewer_brief(const Run& run, const Slot& slot, const std::optional<std::string>& diff_text);
std::string verifier_brief(const Run& run, const Slot& slot, const Finding& finding);

}  // namespace rez::review_run
