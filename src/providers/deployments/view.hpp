#pragma once
// The deployments view: for every deploy target of a project (its tree, or
// every project) what is configured beside what is out there — whether the
// address answers, the version Cloudflare runs, the latest CI run on GitHub
// or on the machine's Git server, whether the running commit drifted from
// the deploy branch, and for an app on this machine the runtime's state and
// its latest job. It reads only, in parallel, through one set of sources;
// each lookup that fails is a note in a plain sentence, never the view's
// failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/deployments/deployments.hpp"
#include "providers/deployments/overview.hpp"
#include "providers/deployments/readers.hpp"
#include "v2/project_records/records.hpp"

namespace rez::deployments {

// What probing an address found: the status when it answered, else why not.
struct LiveCheck {
  std::optional<std::uint16_t> status;
  std::uint64_t ms = 0;
  std::string checked_at;
  std::optional<std::string> error;
  // {status (a number or null), ms, checkedAt, error?}
  json::Value to_json() const;
};

// A GitHub CI lookup: the repository, the deploy branch, the workflow file.
struct GithubKey {
  std::string full_name;
  std::optional<std::string> branch;
  std::optional<std::string> workflow;
  bool operator==(const GithubKey&) const = default;
  // The parts joined by '|', an absent one empty.
  std::string text() const;
};

// What a lookup found: an error's text, nothing, or the thing.
using VersionFound = Result<std::optional<RunningVersion>>;
// An answer shared with where it is kept (never null).
using SharedVersion = std::shared_ptr<const VersionFound>;
using CiFound = Result<std::optional<CiRun>>;
// The runtime's status object of an app; none when it is not deployed here.
using MachineFound = Result<std::optional<json::Value>>;

// Everything the view learns from outside.
struct DeploymentSources {
  std::function<LiveCheck(const std::string& url)> probe_url;
  std::function<bool()> cloudflare_configured;
  std::function<SharedVersion(const std::string& kind, const std::string& name)> running_version;
  std::function<bool()> github_connected;
  std::function<CiFound(const GithubKey& key)> ci_for_repo;
  std::function<CiFound(const std::string& repo)> ci_on_this_machine;
  std::function<MachineFound(const std::string& app)> machine_status;
  std::function<std::optional<json::Value>(const std::string& project_id, const std::string& target_id)> machine_job;
  std::function<std::optional<std::string>(const std::string& repo, const std::optional<std::string>& branch)>
      branch_head;
  std::function<bool(const std::string& repo, const std::string& commit)> has_commit;
  // Whether the target's live check, version and machine state, or the
  // key's latest run, would all come from what is kept (no outside call);
  // unset: never.
  std::function<bool(const project::DeployTarget& t)> target_kept;
  std::function<bool(const GithubKey& key)> run_kept;
};

// The live sources: the probe, Cloudflare, GitHub, the machine's Git server,
// the machine runtime and the local repository; their answers kept a minute
// process-wide unless `refresh`.
DeploymentSources live_sources(bool refresh);

// Whether a target of the kind runs on Cloudflare (pages, builder, worker).
bool is_cloudflare_kind(std::string_view kind);

// What the view needs of one project.
struct ProjectDeployInfo {
  std::string id;
  std::vector<project::DeployTarget> targets;
  std::optional<std::string> repo_path;
  std::optional<std::string> github_full_name;
  std::optional<std::string> deploy_branch;
};

// The project's targets, repository folder, GitHub repository (of its
// origin) and deploy branch (when deploys are enabled); the load's failure.
Result<ProjectDeployInfo> project_deploy_info(const std::filesystem::path& root, std::string_view project_id);

// {targets, notes, generatedAt} of the projects' targets; the failure of a
// worker thread that could not start or that threw.
Result<json::Object> build_view(const DeploymentSources& sources, const std::vector<ProjectDeployInfo>& infos,
                                const std::string& generated_at);

// The route's work: {targets, notes, generatedAt, scope}; a project of the
// scope that does not load is its project reply (404 or 400), a worker
// thread that could not start or threw is 500 with its sentence.
Replied<json::Value> deployments_view(const std::filesystem::path& root, std::string_view project_id, Scope scope,
                                      bool refresh);

// The version and the live check a this-machine app's status object gives.
std::optional<RunningVersion> machine_version(const json::Value& status);
std::optional<LiveCheck> machine_live(const json::Value& status, const std::string& now);

// Whether the running commit differs from the branch head: a prefix either
// way (in any letter case) is the same commit.
bool commit_drifted(std::string_view running, std::string_view head);

}  // namespace rez::deployments
