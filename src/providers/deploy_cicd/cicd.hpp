#pragma once
// The CI/CD operations behind the project's four CI/CD routes: set-up
// (write the workflow, commit it alone under the system's git identity,
// push, store the Cloudflare secrets, record the project's deploy section),
// a branch change, the status (workflow, repository, live address, the last
// GitHub Actions run) and a hand-dispatched run. Each is one blocking job.
// Failures are sentences; a failing add, commit, push, secret or GitHub
// query is a false flag or a null, never a failure.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::deploy_cicd {

struct CicdSetupBody {
  std::optional<std::string> branch;  // "master" when absent
  std::optional<bool> enabled;        // true when absent
  static const json::Record<CicdSetupBody>& json_record();
};

struct CicdBranchBody {
  std::string branch;
  static const json::Record<CicdBranchBody>& json_record();
};

struct CicdSetupResult {
  bool ok = true;
  std::string branch;
  bool enabled = true;
  std::string workflow_file;
  bool committed = false, pushed = false, secrets_configured = false;
  static const json::Record<CicdSetupResult>& json_record();
};

struct CicdBranchResult {
  bool ok = true;
  std::string branch;
  bool committed = false, pushed = false;
  static const json::Record<CicdBranchResult>& json_record();
};

struct CicdStatus {
  bool enabled = true;
  std::string branch, provider;
  bool workflow_exists = false;
  std::optional<std::string> repo, live_url;
  json::Value last_run;  // {id, name, status, conclusion, htmlUrl, createdAt, headSha, headBranch} or null
  static const json::Record<CicdStatus>& json_record();
};

struct CicdTriggerResult {
  bool triggered = true;
  std::string method;
  std::string message;
  static const json::Record<CicdTriggerResult>& json_record();
};

// The committer address of the system's commits: REZ_CICD_COMMITTER_EMAIL,
// else a no-reply address of its own.
std::string committer_email();

Result<CicdSetupResult> setup(const std::filesystem::path& root, std::string_view id, const CicdSetupBody& body);
Result<CicdBranchResult> set_branch(const std::filesystem::path& root, std::string_view id, const CicdBranchBody& body);
Result<CicdStatus> status(const std::filesystem::path& root, std::string_view id);
// `gh workflow run deploy.yml --repo <owner/name> --ref <branch>`.
Result<CicdTriggerResult> trigger(const std::filesystem::path& root, std::string_view id);

// Where the status asks for the last run: GitHub's REST API, unless a test
// points it at its own stub (an empty text puts GitHub back).
void set_runs_api_for_tests(std::string base);

}  // namespace rez::deploy_cicd
