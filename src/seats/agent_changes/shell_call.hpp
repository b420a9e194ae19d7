#pragma once
// What an agent's shell call changed: the working tree's changed files
// (with a hash of each file's content) just before and just after the call,
// compared into change inputs for the store.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/agent_changes/store.hpp"
#include "base/result/result.hpp"

namespace rez::agent_changes {

inline constexpr std::size_t kShellEntries = 100;
inline constexpr std::int64_t kPatchBudgetMs = 6000;
inline constexpr std::uintmax_t kHashedFileMax = 1u << 20;

struct SnapshotEntry {
  std::optional<std::string> hash;  // SHA-256 of a regular file of at most 1 MiB
  char status = 'M';
};
using HashedSnapshot = std::map<std::string, SnapshotEntry>;

// The landed snapshot of the folder with each entry's content hash; deleted
// paths get none.
Result<HashedSnapshot> take(const std::filesystem::path& folder);

struct CallContext {
  std::string cli, agent, session, tool;
  std::optional<std::string> worktree;
  std::filesystem::path repository;
  std::filesystem::path cwd;
  std::int64_t ts_ms = 0;
};

ChangeInput input_for_path(const CallContext& cx, std::string_view path, ChangeOp op, ChangeSource source,
                           std::string key);
// The patch of one path: withheld for a secret file or a path outside the
// project; otherwise, with read permission, read from the file or git's diff.
ChangeInput fill_patch(ChangeInput in, const std::filesystem::path& repository, std::string_view path, char status,
                       bool may_read);
std::vector<ChangeInput> diff_shell_call(const std::filesystem::path& repository, const HashedSnapshot& before,
                                         const HashedSnapshot& after, std::string_view tool_use_id,
                                         const CallContext& cx);

}  // namespace rez::agent_changes
