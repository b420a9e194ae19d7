#pragma once
// The git steps of a project's first commit and its publishing: one runner
// with a fixed limit, whether HEAD has commits and the tree has changes, the
// first commit under the system's own identity, and reading, comparing and
// moving `origin`. Each blocks: callers run it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "repo/git/run.hpp"

namespace rez::repo_publish {

// The remote the builder's repository moves to when `origin` is taken over.
inline constexpr std::string_view kBuilderRemoteName = "mossgate";

// git -C <folder> <args>, 30 s, never asking for credentials. Any exit
// status is an answer; only a git that cannot start or runs out of time is
// an error (the runner's text).
Result<git::GitOutput> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Whether HEAD names a commit; false too when git cannot tell.
bool has_commits(const std::filesystem::path& folder);
// Whether `status --porcelain` lists anything; a failing status is git's
// trimmed error output.
Result<bool> has_changes(const std::filesystem::path& folder);
// The first commit of an unborn repository with changes, under the fixed
// identity and without the repository's hooks; the checkpoint excludes are
// in place first, so dependencies and secrets stay out. false: born
// already, or nothing to commit.
Result<bool> commit_if_unborn(const std::filesystem::path& folder, std::string_view message);
// The present `origin` address as configured (no insteadOf rewriting),
// trimmed; none without that remote.
Result<std::optional<std::string>> origin_url(const std::filesystem::path& folder);

enum class OriginKind { Absent, Same, BuilderRemote, Elsewhere };
struct OriginState {
  OriginKind kind = OriginKind::Absent;
  std::string present;  // the present address (Elsewhere)
};
// Absent, Same (both trimmed, byte for byte), BuilderRemote (an artifacts
// host remote), else Elsewhere, in that order.
OriginState classify_origin(const std::optional<std::string>& present, std::string_view wanted);
// `origin` renamed to the builder remote, a new `origin` at `url`, the
// branch's upstream dropped; a failing add puts the builder's repository
// back as `origin`.
Status adopt_builder_remote(const std::filesystem::path& folder, std::string_view url);

}  // namespace rez::repo_publish
