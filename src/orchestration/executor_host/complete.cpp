// A hosted node's completion: the automatic checkpoint, the report of the
// run's commits to the builder's history, then the complete message.
#include <cstdio>

#include "orchestration/executor_host/host.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/state/state.hpp"
#include "proc/launch/spawn.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "repo/git/runner.hpp"

namespace rez::executor_host {

namespace {

constexpr unsigned kCompleteGitSeconds = 60;
constexpr int kCompleteFirstCommits = 200;

Result<std::string, std::string> git_complete(const std::string& repo, std::vector<std::string> args) {
  auto r = git::run_text(repo, args, std::chrono::seconds(kCompleteGitSeconds));
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

bool is_commit_hash_complete(std::string_view s) {
  if (s.size() < 4 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

struct JobCommit {
  std::string sha, message;
  std::vector<std::string> files;
  std::optional<std::int64_t> committed_at;
};

Result<std::vector<JobCommit>, std::string> gather_complete(const std::string& repo, const std::string& start) {
  std::vector<std::string> log = {"log", "--format=%H%x1f%s"};
  const bool has_head = static_cast<bool>(git_complete(repo, {"rev-parse", "--verify", "-q", "HEAD"}));
  if (start == "before-first-commit") {
    if (!has_head) return std::vector<JobCommit>{};
    log.insert(log.end(), {"-n", std::to_string(kCompleteFirstCommits), "HEAD"});
  } else {
    if (!is_commit_hash_complete(start)) return std::unexpected("'" + start + "' is not a commit hash");
    if (!has_head || !git_complete(repo, {"cat-file", "-e", start + "^{commit}"})) return std::vector<JobCommit>{};
    log.push_back(start + "..HEAD");
  }
  auto listed = git_complete(repo, log);
  if (!listed) return std::unexpected(listed.error());
  std::vector<JobCommit> out;
  for (std::string_view rest = *listed; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t sep = line.find('\x1f');
    if (sep == std::string_view::npos) continue;
    JobCommit c{std::string(line.substr(0, sep)), std::string(line.substr(sep + 1)), {}, std::nullopt};
    if (auto files = git_complete(repo, {"diff-tree", "--no-commit-id", "--name-only", "-r", "--root", c.sha}))
      for (std::string_view f = *files; !f.empty();) {
        const std::size_t e = f.find('\n');
        if (auto name = f.substr(0, e); !name.empty()) c.files.emplace_back(name);
        f = e == std::string_view::npos ? std::string_view() : f.substr(e + 1);
      }
    if (auto t = git_complete(repo, {"show", "-s", "--format=%ct", c.sha}))
      try {
        c.committed_at = std::stoll(std::string(text::trim(*t)));
      } catch (...) {
      }
    out.push_back(std::move(c));
  }
  return out;
}

void history_line(const std::string& text) {
  std::fprintf(stderr, "[history] %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void report_job_commits(const state::ControlPlaneState& st, const executor_jobs::Job& job) {
  if (!job.start_sha || !job.history_ref) return;
  const auto projects = list_projects(st);
  std::optional<std::string> repo;
  for (const auto& p : projects)
    if (p.id == job.project_id) repo = p.repo;
  if (!repo || repo->empty()) return;
  const std::string who = job.workflow_id + "/" + job.node_id;
  std::vector<JobCommit> commits;
  try {
    auto gathered = gather_complete(*repo, *job.start_sha);
    if (!gathered) return history_line("gathering commits for job " + who + ": " + gathered.error());
    commits = std::move(*gathered);
  } catch (const std::exception& e) {
    return history_line("gathering commits for job " + who + ": " + e.what());
  }
  if (commits.empty()) return;
  json::Array list;
  for (const auto& c : commits) {
    json::Array files;
    for (const auto& f : c.files) files.emplace_back(f);
    json::Object o;
    o.push_back("sha", c.sha);
    o.push_back("message", c.message);
    o.push_back("files", json::Value(std::move(files)));
    o.push_back("ref", *job.history_ref);
    o.push_back("committedAt", c.committed_at ? json::Value(*c.committed_at) : json::Value());
    list.emplace_back(std::move(o));
  }
  json::Object body;
  body.push_back("projectId", zevireru_project_id_in(projects, job.project_id));
  body.push_back("commits", json::Value(std::move(list)));
  auto sent = host().builder("POST", "/api/zevireru/history/commits", json::Value(std::move(body)));
  if (!sent) return history_line("reporting commits for job " + who + ": " + sent.error().message);
  if (sent->status < 200 || sent->status > 299)
    history_line("reporting commits for job " + who + ": HTTP " + std::to_string(sent->status) + ": " +
                 json::write(sent->body));
}

void finish_job(const std::shared_ptr<state::ControlPlaneState>& st, const executor_jobs::Job& job,
                const std::string& outcome, const std::string& summary) {
  auto message = tasks::node_commit_message(job.node_id, outcome, summary);
  message.ref = job.history_ref;
  (void)tasks::step(st->root, job.project_id, message);
  report_job_commits(*st, job);
  send_watch_action(host(), job, WatchComplete{outcome, summary});
  (void)close_node_seat(job.agent_name);  // its grants go with it
}

}  // namespace rez::executor_host
