#pragma once
// The git target: bare repositories in one place named by an address. Over
// ssh the work on the other computer is done by short shell scripts; a
// folder on this machine is worked with git directly; a git server over
// https is only reached by git itself.
#include <string>

#include "base/json/value.hpp"
#include "sync/gitremote/address.hpp"
#include "sync/target/target.hpp"

namespace rez::sync::gitremote {

class GitTarget : public SyncTarget {
 public:
  explicit GitTarget(GitRemoteTarget t) : t_(std::move(t)) {}
  const GitRemoteTarget& target() const { return t_; }

  TargetDescription describe() const override;
  TargetResult<std::string> ensure_repo(const std::string& project, bool workspace) override;
  TargetResult<std::optional<std::string>> repo_location(const std::string& project, bool workspace) override;
  TargetResult<GitEnv> git_transport(const std::string& project, bool for_push, std::chrono::seconds limit) override;
  TargetResult<std::optional<std::string>> head(const std::string& project, bool workspace) override;
  TargetResult<std::map<std::string, std::string>> all_heads() override;
  TargetResult<std::vector<std::string>> list_projects() override;
  TargetResult<void> announce(const MovedEvent& event) override;

  // The place as the person is about to add it: reachable, canWrite, git,
  // projects, hint, class.
  json::Value check();

 private:
  GitRemoteTarget t_;
};

// The environment git runs against the target need.
GitEnv git_env(const GitRemoteTarget& t);
// A git call for transfers with the target: the temporary folder, 180 s,
// received objects checked, the target's secret pairs masked.
git::GitCall remote_runner(const git::Pairs& secret);

}  // namespace rez::sync::gitremote
