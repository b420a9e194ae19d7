#pragma once
// Fetch, pull and push against a repository's remote, without anyone being
// asked for anything; never a force, never a pull that rebases.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "repo/git/run.hpp"

namespace rez::git_credentials {

// The pairs under which git reaches the remote with no prompt: no terminal
// prompt, ssh in batch mode, and the host's credentials from the installed
// provider through GIT_CONFIG_COUNT (never arguments). An address that could
// be read as an option is refused.
Result<rez::git::EnvPairs> resolve_push_access(std::string_view url, bool pushing);
// Remotes of the artifacts host (parse_artifacts_remote, artifacts_remote.hpp).
bool is_artifacts_remote(std::string_view url);
// Where an artifacts remote's credential comes from: the pairs that hand git
// a bearer token for that address, or the sentence why there is none. Filled
// by the artifacts host's client; unset, such a remote gets no credential.
using ArtifactsAccess = Result<rez::git::EnvPairs> (*)(std::string_view url, bool pushing);
void set_artifacts_access(ArtifactsAccess access);

}  // namespace rez::git_credentials

namespace rez::git {

// The requested remote (it must exist), else "origin"; the sentences
// "'<name>' is not a remote of this repository (known: <names>)", "this
// repository has no remotes configured", "no 'origin' remote — specify one
// of: <names>".
Result<std::string> pick_remote(const std::filesystem::path& folder, const std::optional<std::string>& requested);
// The branch HEAD is on; a detached HEAD is a failure.
Result<std::string> current_branch(const std::filesystem::path& folder);
// op "fetch", "pull" (mode "ff-only" when none, or "merge") or "push" (-u
// when `track` and the branch has no upstream yet). A rejected push, a
// diverged pull and local changes in the way are conflicts.
OpResult<void> sync_remote(const std::filesystem::path& folder, std::string_view op,
                           const std::optional<std::string>& mode, const std::optional<std::string>& remote,
                           bool track);

// The panels' sync over sync_remote: a pull that rebases is refused ("A
// pull that rebases rewrites your commits, …"), so is a push of a branch
// whose name starts with '+' (git reads it as a force); `track` false
// pushes to the named remote without setting an upstream ("name the remote
// to push to" without one).
OpResult<void> panel_sync(const std::filesystem::path& folder, std::string_view op,
                          const std::optional<std::string>& mode, const std::optional<std::string>& remote,
                          std::optional<bool> track);

}  // namespace rez::git
