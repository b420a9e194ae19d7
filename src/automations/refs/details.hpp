#pragma once
// What one ref move brought (its commits, changed files, merge sources,
// whether it rewrote the branch), and the run payloads of a push or merge
// and of a tag. Nothing here writes to the repository; a git command that
// fails becomes a note or a missing field, never a failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/refs/ref_moves.hpp"
#include "base/json/value.hpp"

namespace rez::refs {

struct MergedFrom {
  std::optional<std::string> ref;  // none when no ref holds the commit any more
  std::string sha;
};

struct MoveDetails {
  std::vector<RefCommit> commits;  // at most 50, newest first
  std::uint64_t commit_count = 0;
  std::vector<std::string> files;  // at most 5,000 distinct paths
  bool files_known = true;
  std::vector<std::string> notes;
  std::optional<std::vector<MergedFrom>> merged_from;
  bool rewritten = false;
  bool created = false;
};
inline constexpr std::size_t kMoveCommits = 50;
inline constexpr std::size_t kMoveFiles = 5000;
inline constexpr std::size_t kPayloadFiles = 200;
inline constexpr std::size_t kPayloadBytes = 15'360;

// The details of a move against the refs as they are now.
MoveDetails move_details(const std::filesystem::path& repo, const RefMove& move, const Snapshot& now);

// The payload of a push or merge (event "push" or "merge"), fitted.
json::Value push_payload(std::string_view event, const RefMove& move, const MoveDetails& details,
                         const std::optional<std::string>& project);
// Halves `files`, then `commits`, in turn (never below 20 and 5) until the
// payload's text is at most 15,360 bytes, for at most 16 passes.
json::Value fit_payload(json::Value payload);
// The payload of a new tag: the commit it points at, whether annotated and
// its message, the commit's author and subject.
json::Value tag_payload(const RefMove& move, const std::filesystem::path& repo,
                        const std::optional<std::string>& project);

}  // namespace rez::refs
