#pragma once
// A project's code-sync state with the hosted builder: the record kept in
// the project's folder as repo-sync.json, its whole-file read and write,
// and the one lock every change of any project's file takes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::repo_sync {

enum class SyncState : std::uint8_t { Idle, Pushing, Pending, Blocked, Failed };
const json::Words<SyncState>& json_words(SyncState);

struct LeftOutFile {
  std::string path;
  std::uint64_t bytes = 0;
  bool operator==(const LeftOutFile&) const = default;
  static const json::Record<LeftOutFile>& json_record();
};

struct RepoSync {
  bool want_cloud = false;
  bool pending = false;
  SyncState state = SyncState::Idle;
  std::optional<std::string> last_error;
  std::optional<std::string> hint;
  std::optional<std::string> last_pushed_sha;
  std::optional<std::uint64_t> last_pushed_at;  // ms since the epoch
  std::optional<std::string> blocked_at_sha;
  std::vector<LeftOutFile> left_out;
  std::uint32_t attempts = 0;
  std::optional<std::uint64_t> retry_after_ms;  // ms since the epoch
  static const json::Record<RepoSync>& json_record();
};

inline constexpr const char* kFileName = "repo-sync.json";

// The record of <folder>/repo-sync.json; every problem (no file, not JSON,
// a wrong type, a key twice) gives the defaults.
RepoSync read(const std::filesystem::path& folder);
// The record written whole (every key, two-space indentation) through a
// temporary sibling renamed onto the file; the folder is made when missing.
Status write(const std::filesystem::path& folder, const RepoSync& state);

// The lock of every read-modify-write of any project's file. Never held
// across git or the network.
std::mutex& lock();
// Under the lock: read, `change`, write; a failed write is logged and given.
Status change(const std::filesystem::path& folder, const std::function<void(RepoSync&)>& change);
// wantCloud set; turning it off also drops `pending` and a pending state.
Status set_want_cloud(const std::filesystem::path& folder, bool on);

}  // namespace rez::repo_sync
