#pragma once
// GET /api/fs/git/repos: which repositories a folder under the Files root
// holds (and the one it lies in), each read in one of four process-wide
// lanes within a 5-second budget.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::fs_git {

struct Limits {
  std::size_t entries = 10000;
  std::size_t repos = 200;
  std::chrono::milliseconds budget{5000};
};
inline constexpr int kLanes = 4;

// A slot of the process-wide gate of status reads (kLanes of them),
// waiting at most `left`; false when none came free in time.
bool acquire_slot(std::chrono::milliseconds left);
void release_slot();

// The short state of one repository: branch, detached, head, noCommits,
// upstream, ahead, behind, the four counts, state, stashes, truncated; its
// status run given at most `limit`.
std::optional<json::Object> folder_summary(const std::filesystem::path& repo, std::string* why,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The summaries of the repositories, in their order, read by at most kLanes
// workers sharing one next-item counter within the budget counted from
// `started`; a repository
// not reached in time (no slot, or no time left) is "not read within the
// <n>-second budget; refresh to read it".
struct StatusRead {
  std::optional<json::Object> summary;
  std::string why;  // when there is no summary
};
std::vector<StatusRead> read_statuses(const std::vector<std::filesystem::path>& repos, std::chrono::milliseconds budget,
                                      std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());
json::Value repos_listing(const std::filesystem::path& root, const std::filesystem::path& folder, const Limits& limits);

}  // namespace rez::fs_git
