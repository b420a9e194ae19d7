#pragma once
// GET /api/fs/git/repos: which repositories a folder under the Files root
// holds (and the one it lies in), each read in one of four process-wide
// lanes within a 5-second budget.
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/json/value.hpp"

namespace rez::fs_git {

struct Limits {
  std::size_t entries = 10000;
  std::size_t repos = 200;
  std::chrono::milliseconds budget{5000};
};
inline constexpr int kLanes = 4;

// A lane of the process-wide gate, waiting at most `left`; none in time.
bool acquire_lane(std::chrono::milliseconds left);
void release_lane();

// The short state of one repository: branch, detached, head, noCommits,
// upstream, ahead, behind, the four counts, state, stashes, truncated.
std::optional<json::Object> folder_summary(const std::filesystem::path& repo, std::string* why);
json::Value repos_listing(const std::filesystem::path& root, const std::filesystem::path& folder, const Limits& limits);

}  // namespace rez::fs_git
