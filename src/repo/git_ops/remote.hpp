#pragma once
// Named branches and remotes: the force push with its preview and lease
// (never to a protected line), pushing and fast-forwarding a named branch,
// and renaming a branch.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git/run.hpp"
#include "repo/git_ops/runner.hpp"

namespace rez::git_ops {

// Why a branch is never force-pushed, compared in lower case: the remote's
// default branch, a main line, a release branch, an entry of the
// repository's rez.protectedBranches (a name, or a prefix ending in '*');
// none when it is not protected. The sentence names the branch in lower case.
std::optional<std::string> protected_reason(std::string_view branch, const std::optional<std::string>& remote_default,
                                            const std::vector<std::string>& entries);
// The branch refs/remotes/<remote>/HEAD points at, or none.
std::optional<std::string> remote_default_branch(const std::filesystem::path& folder, const std::string& remote);
// The branch names of one line of rez.protectedBranches, in order: split at
// every ',' and ' ', empty pieces dropped ("main, release" and the two lines
// "main" and "release" name the same branches).
std::vector<std::string> split_branch_names(std::string_view line);
// rez.protectedBranches, every name of every value; none when unset.
std::vector<std::string> protected_list(const std::filesystem::path& folder);

// The remote a command talks to, with the environment under which it
// never asks anyone anything.
struct PushRemote {
  std::string name, url;
  git::EnvPairs env;
};
OpResult<PushRemote> push_remote(const std::filesystem::path& folder, const std::optional<std::string>& requested,
                                 bool pushing);

OpResult<json::Value> force_push_preview(const std::filesystem::path& folder, const std::optional<std::string>& remote);
// The six arguments of the push with a lease on `expect`.
std::vector<std::string> force_push_args(const std::string& branch, const std::string& expect, const std::string& remote);
OpResult<json::Value> force_push(const std::filesystem::path& folder, const std::optional<std::string>& remote,
                                 const std::string& expect, const std::string& confirm);

// The trimmed name of an existing local branch: "that value is empty",
// the flag sentence, "there is no local branch '<name>'".
OpResult<std::string> local_branch(const std::filesystem::path& folder, std::string_view name);
OpResult<json::Value> push_branch(const std::filesystem::path& folder, const std::string& branch,
                                  const std::optional<std::string>& remote);
OpResult<json::Value> update_branch(const std::filesystem::path& folder, const std::string& branch);
OpResult<json::Value> rename_branch(const std::filesystem::path& folder, const std::string& from, const std::string& to);

}  // namespace rez::git_ops
