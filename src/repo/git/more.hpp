#pragma once
// Merges, stashes and the remotes listing of the panels.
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

// `merge --no-edit <name>`; an unfinished merge or local changes in the
// way are conflicts.
OpResult<void> merge(const std::filesystem::path& folder, std::string_view name);
OpResult<void> merge_abort(const std::filesystem::path& folder);

struct StashEntry {
  std::string ref, message, when_rel;
  static const json::Record<StashEntry>& json_record();
};
Result<std::vector<StashEntry>> stashes(const std::filesystem::path& folder);
// "push", "apply", "pop" or "drop".
OpResult<void> stash_action(const std::filesystem::path& folder, std::string_view action,
                            const std::optional<std::string>& ref, const std::optional<std::string>& message,
                            bool include_untracked);

// One remote as the panel lists it.
struct RemoteEntry {
  std::string name, url, provider;
  std::optional<std::string> host;
  std::optional<std::uint32_t> ahead, behind;
  bool tracking = false, is_default = false;
  static const json::Record<RemoteEntry>& json_record();
};
// "github", "artifacts", "forgejo" or "other".
std::string git_provider(std::string_view url);
// One row of the listing for the remote `name`, given the current branch,
// the remote its upstream lives on and the listing's default: the address
// without credentials (empty when git gives none), provider and host read
// from the address as git gave it, ahead/behind against what was last
// fetched (both absent without a branch or a tracking ref). Never fails.
RemoteEntry remote_row(const std::filesystem::path& folder, const std::optional<std::string>& branch,
                       const std::optional<std::string>& upstream, const std::optional<std::string>& default_remote,
                       std::string_view name);
Result<std::vector<RemoteEntry>> remotes(const std::filesystem::path& folder);

}  // namespace rez::git
