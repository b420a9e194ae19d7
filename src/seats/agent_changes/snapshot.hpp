#pragma once
// What changed in a session's working tree, from git's status: each
// changed path relative to the folder, with one kind letter. A tree with
// more than 300 changed entries is not read, and a folder whose snapshot
// took more than 2 s, or was too big, is left alone for 60 s.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::agent_changes {

inline constexpr std::size_t kMaxStatusEntries = 2000;
inline constexpr std::size_t kMaxChanged = 300;
inline constexpr std::int64_t kBackoffMs = 60'000;
inline constexpr std::int64_t kSlowMs = 2'000;

// Path (forward slashes, relative to the folder) -> kind: '?' untracked,
// 'A' added, 'D' deleted, 'R' renamed, 'M' modified (anything else).
using Snapshot = std::map<std::string, char>;

// None when the folder is on back-off, git fails (3 s each call, no
// optional locks) or the tree is too big.
std::optional<Snapshot> snapshot(const std::filesystem::path& folder);

// The changes of a session's folder, or why there are none: "the session
// names no folder", "the working tree could not be read (not a git
// repository, or too big)".
Result<Snapshot, std::string> changes_of_folder(const std::optional<std::string>& folder);

// git -C folder with the arguments: its standard output when it finished
// within 3 s with success, no optional locks taken; none otherwise.
std::optional<std::string> git_output(const std::filesystem::path& folder, std::vector<std::string> args);

// Forgets every back-off (tests).
void forget_backoff();

}  // namespace rez::agent_changes
