#pragma once
// The managed git hooks of a repository: where git runs its hooks from,
// whether REZ may write there, the state of post-commit, post-merge and
// pre-push, and their install (a hook that was there lives on as
// <hook>.rez-chained and keeps its say) and removal (that hook put back).
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::git_hooks {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 3> kManagedHooks = {"post-commit", "post-merge", "pre-push"};
inline constexpr std::string_view kHookMarker = "rez-managed-git-hook";
inline constexpr std::string_view kChainedSuffix = ".rez-chained";

struct HookState {
  std::string name;
  std::string state;  // managed, foreign, absent, blocked
  bool chained = false;
};

struct HooksStatus {
  std::string repo, hooks_dir;
  bool hooks_path_configured = false;
  std::optional<std::string> reason;
  std::vector<HookState> hooks;
  bool installable() const { return !reason; }
  bool installed() const;
};
// The status as its JSON object, with `project` after its members.
json::Value status_json(const HooksStatus& s, std::string_view project);

HookState hook_state(const fs::path& hooks_dir, std::string_view hook);
Result<HooksStatus> repo_status(const fs::path& repo);
// The script with the endpoint file's path in place (single-quoted).
std::string script(const fs::path& endpoint);
Result<HooksStatus> install_hooks(const fs::path& repo, const fs::path& endpoint);
Result<HooksStatus> remove_hooks(const fs::path& repo);

}  // namespace rez::git_hooks
