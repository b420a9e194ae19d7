#include "kg/triggers/triggers.hpp"

#include <mutex>
#include <set>
#include <thread>

#include "base/clock/clock.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/settings.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/blocking.hpp"
#include "service/runtime/timer.hpp"

namespace rez::triggers {

namespace {

struct TriggerState {
  std::mutex mu;
  JobRunner runner;
  Timing timing;
  std::set<std::string> pending_scope;  // under mu
  std::set<std::string> booted;         // under mu
};

TriggerState& trigger_state() {
  static TriggerState s;
  return s;
}

jobs::ReindexRequest trigger_request(jobs::JobMode mode, std::optional<std::vector<std::string>> sources,
                                     std::string_view trigger) {
  jobs::ReindexRequest r;
  r.mode = mode;
  r.sources = std::move(sources);
  r.embed = true;
  r.trigger = std::string(trigger);
  return r;
}

// Hands a started job to the runner on the blocking pool.
void trigger_run(const fs::path& root, const jobs::Job& job) {
  JobRunner runner;
  {
    std::lock_guard lock(trigger_state().mu);
    runner = trigger_state().runner;
  }
  if (!runner) return;
  runtime::spawn_blocking([runner, root, job] { runner(root, job); });
}

bool trigger_auto_on(const fs::path& root) { return kg::load_settings(root).autoIndex; }

// The deferred scope job: out of the pending set, then started, waiting for
// a running job of the project to end for as long as the give-up limit.
void trigger_scope_attempt(fs::path root, std::string project_id, std::int64_t woke_ms) {
  auto started = kg::job_table().start_job(project_id, trigger_request(jobs::JobMode::Full, std::nullopt, "scope"));
  if (started) {
    trigger_run(root, *started);
    return;
  }
  const Timing t = timing();
  const bool running = started.error().message.find("already running") != std::string::npos;
  if (running && clock::monotonic_ms() - woke_ms < t.scope_give_up.count()) {
    runtime::after(t.scope_retry, [root = std::move(root), project_id = std::move(project_id), woke_ms] {
      trigger_scope_attempt(root, project_id, woke_ms);
    });
    return;
  }
  logs::warn("kg", "scope reindex for project " + project_id + " skipped: " + started.error().message);
}

}  // namespace

void set_job_runner(JobRunner runner) {
  std::lock_guard lock(trigger_state().mu);
  trigger_state().runner = std::move(runner);
}

void set_timing(const Timing& t) {
  std::lock_guard lock(trigger_state().mu);
  trigger_state().timing = t;
}

Timing timing() {
  std::lock_guard lock(trigger_state().mu);
  return trigger_state().timing;
}

const std::vector<std::string>& repository_sources() {
  static const std::vector<std::string> ids{"docs", "razud", "code", "git"};
  return ids;
}

void auto_index(const fs::path& root, const std::string& project_id, std::string_view trigger) {
  if (!trigger_auto_on(root)) return;
  auto started = kg::job_table().start_job(project_id, trigger_request(jobs::JobMode::Full, std::nullopt, trigger));
  if (!started) {
    logs::warn("kg", "auto-index for project " + project_id + " (" + std::string(trigger) +
                         ") skipped: " + started.error().message);
    return;
  }
  trigger_run(root, *started);
}

bool boot_index(const fs::path& root, const std::string& project_id, bool never_indexed) {
  {
    std::lock_guard lock(trigger_state().mu);
    if (!trigger_state().booted.insert(project_id).second) return false;
  }
  if (!never_indexed) return false;
  auto_index(root, project_id, "boot");
  return true;
}

void rev_reindex(const fs::path& root, const std::string& project_id,
                 std::optional<std::vector<std::string>> sources, std::string_view trigger) {
  auto started =
      kg::job_table().start_job(project_id, trigger_request(jobs::JobMode::Incremental, std::move(sources), trigger));
  if (!started) {
    logs::warn("kg", "rev-triggered reindex for project " + project_id + " skipped: " + started.error().message);
    return;
  }
  trigger_run(root, *started);
}

void scope_reindex(const fs::path& root, const std::string& project_id) {
  if (!trigger_auto_on(root)) return;
  {
    std::lock_guard lock(trigger_state().mu);
    if (!trigger_state().pending_scope.insert(project_id).second) return;
  }
  runtime::after(timing().scope_wait, [root, project_id] {
    {
      std::lock_guard lock(trigger_state().mu);
      trigger_state().pending_scope.erase(project_id);
    }
    trigger_scope_attempt(root, project_id, clock::monotonic_ms());
  });
}

Result<jobs::Job> start_unless_running(const fs::path& root, const std::string& project_id,
                                       std::optional<std::vector<std::string>> changed_paths,
                                       std::string_view trigger) {
  auto& table = kg::job_table();
  if (auto active = table.find_job(project_id))
    return fail("a kg reindex job (" + active->id + ") is already running for this project");
  auto request = trigger_request(jobs::JobMode::Incremental, repository_sources(), trigger);
  request.changed_paths = std::move(changed_paths);
  auto started = table.start_job(project_id, request);
  if (!started) return std::unexpected(started.error());
  trigger_run(root, *started);
  return started;
}

void reconcile_loop(const fs::path& root, const std::string& project_id, std::shared_ptr<std::atomic<bool>> stop) {
  while (true) {
    const Timing t = timing();
    for (unsigned step = 0; step < t.reconcile_steps; ++step) {
      if (stop->load()) return;
      std::this_thread::sleep_for(t.reconcile_step);
    }
    if (stop->load()) return;
    (void)start_unless_running(root, project_id, std::nullopt, "watch");
  }
}

}  // namespace rez::triggers
