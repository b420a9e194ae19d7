#include "providers/deploy_cicd/cicd.hpp"

#include <mutex>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "project/project_store/project.hpp"
#include "providers/deploy_cicd/deploy_cicd.hpp"
#include "repo/git/queries.hpp"
#include "repo/git/runner.hpp"
#include "repo/github/full_name.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::deploy_cicd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGitHubApi = "https://api.github.com";

std::mutex runs_api_mutex;
std::string runs_api_base;

std::string runs_api() {
  std::lock_guard lk(runs_api_mutex);
  return runs_api_base.empty() ? kGitHubApi : runs_api_base;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string bad_branch(std::string_view branch) {
  return "'" + std::string(branch) + "' is not a valid git branch name";
}

Result<fs::path> repo_folder(const project::Meta& meta) {
  auto repo = resolve::project_repo_path(meta.repo, meta.working_dir, meta.id);
  if (!repo) return fail("resolve repo: " + repo.error().message);
  return fs::path(*repo);
}

// add, then (only when it worked) the commit of the workflow file alone.
Result<bool> commit_workflow(const fs::path& repo, const std::string& message) {
  auto add = git::run_in(repo, {"add", std::string(kWorkflowFile)});
  if (!add) return fail(add.error().message);
  if (!add->success) return false;
  auto commit = git::run_in(repo, {"-c", "user.name=" + std::string(guards::kCommitterName), "-c",
                                   "user.email=" + committer_email(), "commit", "-m", message, "--",
                                   std::string(kWorkflowFile)});
  if (!commit) return fail(commit.error().message);
  return commit->success;
}


// The current branch to origin, asking nobody for anything; whether it went.
bool push(const fs::path& repo) {
  auto env = git::noninteractive_env(repo, nullptr);
  if (!env) return false;
  auto pushed = git::run_in(repo, {"push", "origin", "HEAD"}, *env);
  return pushed && pushed->success;
}

Status save_deploy(const fs::path& root, std::string_view id, const std::function<void(project::DeployConfig&)>& change,
                   std::string_view tool) {
  auto edited = project::edit(root, id, tool, [&](project::Project& p) -> Result<json::Value> {
    project::DeployConfig d = p.meta.deploy.value_or(project::DeployConfig{});
    change(d);
    p.meta.deploy = d;
    return json::to_value(d);
  });
  if (!edited) return fail(edited.error().message);
  return {};
}

std::optional<std::string> github_token() {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"})
    if (auto t = env::text(name); t && !text::trim(*t).empty()) return trimmed(*t);
  return std::nullopt;
}

json::Value member_or_null(const json::Value& run, std::string_view key) {
  const json::Value* v = run.find(key);
  return v ? *v : json::Value(nullptr);
}

json::Value last_run(const std::string& full_name, const std::string& token) {
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(5), 4 * 1024 * 1024,
                                         daemon::TlsSettings{});
  if (!client) return nullptr;
  daemon::HttpExchange x;
  x.url = runs_api() + "/repos/" + full_name + "/actions/runs?per_page=1";
  x.headers = {{"Authorization", "Bearer " + token},
               {"User-Agent", "rez-platform"},
               {"Accept", "application/vnd.github+json"}};
  auto answer = client->send(x);
  if (!answer || answer->status < 200 || answer->status > 299) return nullptr;
  auto body = json::parse(answer->body);
  if (!body || !body->is_object()) return nullptr;
  const json::Value* runs = body->find("workflow_runs");
  if (!runs || !runs->is_array() || runs->as_array().empty()) return nullptr;
  const json::Value& run = runs->as_array().front();
  return json::Object{{"id", member_or_null(run, "id")},
                      {"name", member_or_null(run, "name")},
                      {"status", member_or_null(run, "status")},
                      {"conclusion", member_or_null(run, "conclusion")},
                      {"htmlUrl", member_or_null(run, "html_url")},
                      {"createdAt", member_or_null(run, "created_at")},
                      {"headSha", member_or_null(run, "head_sha")},
                      {"headBranch", member_or_null(run, "head_branch")}};
}

}  // namespace

const json::Record<CicdSetupBody>& CicdSetupBody::json_record() {
  static const auto r = json::record<CicdSetupBody>("CicdSetupBody", json::field("branch", &CicdSetupBody::branch),
                                                    json::field("enabled", &CicdSetupBody::enabled));
  return r;
}

const json::Record<CicdBranchBody>& CicdBranchBody::json_record() {
  static const auto r = json::record<CicdBranchBody>("CicdBranchBody", json::field("branch", &CicdBranchBody::branch));
  return r;
}

const json::Record<CicdSetupResult>& CicdSetupResult::json_record() {
  using R = CicdSetupResult;
  static const auto r = json::record<R>(
      "CicdSetupResult", json::field("ok", &R::ok), json::field("branch", &R::branch), json::field("enabled", &R::enabled),
      json::field("workflowFile", &R::workflow_file), json::field("committed", &R::committed),
      json::field("pushed", &R::pushed), json::field("secretsConfigured", &R::secrets_configured));
  return r;
}

const json::Record<CicdBranchResult>& CicdBranchResult::json_record() {
  using R = CicdBranchResult;
  static const auto r =
      json::record<R>("CicdBranchResult", json::field("ok", &R::ok), json::field("branch", &R::branch),
                      json::field("committed", &R::committed), json::field("pushed", &R::pushed));
  return r;
}

const json::Record<CicdStatus>& CicdStatus::json_record() {
  using R = CicdStatus;
  static const auto r = json::record<R>(
      "CicdStatus", json::field("enabled", &R::enabled), json::field("branch", &R::branch),
      json::field("provider", &R::provider), json::field("workflowExists", &R::workflow_exists),
      json::field("repo", &R::repo), json::field("liveUrl", &R::live_url), json::field("lastRun", &R::last_run));
  return r;
}

const json::Record<CicdTriggerResult>& CicdTriggerResult::json_record() {
  using R = CicdTriggerResult;
  static const auto r = json::record<R>("CicdTriggerResult", json::field("triggered", &R::triggered),
                                        json::field("method", &R::method), json::field("message", &R::message));
  return r;
}

std::string committer_email() {
  auto e = env::text("REZ_CICD_COMMITTER_EMAIL");
  return e && !text::trim(*e).empty() ? trimmed(*e) : git::commit_email();
}

void set_runs_api_for_tests(std::string base) {
  std::lock_guard lk(runs_api_mutex);
  runs_api_base = std::move(base);
}

Result<CicdSetupResult> setup(const fs::path& root, std::string_view id, const CicdSetupBody& body) {
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  const std::string branch = trimmed(body.branch.value_or("master"));
  if (!valid_branch(branch)) return fail(bad_branch(branch));
  auto repo = repo_folder(p->meta);
  if (!repo) return fail(repo.error().message);
  if (auto w = write_workflow(*repo, branch); !w) return fail(w.error().message);
  CicdSetupResult out;
  out.branch = branch;
  out.enabled = body.enabled.value_or(true);
  out.workflow_file = std::string(kWorkflowFile);
  auto committed = commit_workflow(*repo, "ci: add Cloudflare deployment workflow for " + branch);
  if (!committed) return fail(committed.error().message);
  out.committed = *committed;
  if (auto origin = git::origin_url(*repo)) {
    out.pushed = push(*repo);
    if (auto name = github::full_name_from_url(*origin)) out.secrets_configured = set_repo_secrets(*name);
  }
  auto saved = save_deploy(
      root, id,
      [&](project::DeployConfig& d) {
        d.branch = branch;
        d.provider = "github-actions";
        d.enabled = out.enabled;
      },
      "cicd_setup");
  if (!saved) return fail(saved.error().message);
  return out;
}

Result<CicdBranchResult> set_branch(const fs::path& root, std::string_view id, const CicdBranchBody& body) {
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  const std::string branch = trimmed(body.branch);
  if (!valid_branch(branch)) return fail(bad_branch(branch));
  auto repo = repo_folder(p->meta);
  if (!repo) return fail(repo.error().message);
  if (auto w = write_workflow(*repo, branch); !w) return fail(w.error().message);
  CicdBranchResult out;
  out.branch = branch;
  auto committed = commit_workflow(*repo, "ci: update deployment branch to " + branch);
  if (!committed) return fail(committed.error().message);
  out.committed = *committed;
  if (git::origin_url(*repo)) out.pushed = push(*repo);
  auto saved = save_deploy(root, id, [&](project::DeployConfig& d) { d.branch = branch; }, "cicd_branch");
  if (!saved) return fail(saved.error().message);
  return out;
}

Result<CicdStatus> status(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  const project::DeployConfig d = p->meta.deploy.value_or(project::DeployConfig{});
  CicdStatus out;
  out.enabled = d.enabled;
  out.branch = d.branch;
  out.provider = d.provider;
  out.last_run = nullptr;
  if (auto repo = repo_folder(p->meta)) {
    std::error_code ec;
    out.workflow_exists = fs::exists(*repo / kWorkflowFile, ec);
    if (auto origin = git::origin_url(*repo)) out.repo = github::full_name_from_url(*origin);
  }
  out.live_url = d.last_url ? d.last_url : p->meta.preview_url;
  if (out.repo)
    if (auto token = github_token()) out.last_run = last_run(*out.repo, *token);
  return out;
}

Result<CicdTriggerResult> trigger(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  const project::DeployConfig d = p->meta.deploy.value_or(project::DeployConfig{});
  auto repo = repo_folder(p->meta);
  if (!repo) return fail(repo.error().message);
  auto origin = git::origin_url(*repo);
  auto name = origin ? github::full_name_from_url(*origin) : std::nullopt;
  if (!name) return fail(std::string("the project's origin is not a repository on GitHub, so there is no workflow to run there"));
  launch::Command cmd("gh", {"workflow", "run", "deploy.yml", "--repo", *name, "--ref", d.branch});
  cmd.new_session = true;
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(30);
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return fail("run gh: " + ran.error());
  if (ran->timed_out) return fail(std::string("gh workflow run timed out"));
  if (!ran->status.success()) {
    std::string err = trimmed(text::lossy_utf8(ran->err));
    return fail("gh workflow run failed: " + (err.empty() ? "exit status " + std::to_string(ran->status.code) : err));
  }
  CicdTriggerResult out;
  out.method = "github-actions";
  out.message = "Dispatched deployment workflow for branch '" + d.branch + "'";
  return out;
}

}  // namespace rez::deploy_cicd

REZ_JSON_RECORD(rez::deploy_cicd::CicdSetupBody);
REZ_JSON_RECORD(rez::deploy_cicd::CicdBranchBody);
REZ_JSON_RECORD(rez::deploy_cicd::CicdSetupResult);
REZ_JSON_RECORD(rez::deploy_cicd::CicdBranchResult);
REZ_JSON_RECORD(rez::deploy_cicd::CicdStatus);
REZ_JSON_RECORD(rez::deploy_cicd::CicdTriggerResult);
