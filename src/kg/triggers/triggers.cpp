/*
 * Starts reindex jobs in the shared job table and hands each started one to the installed runner
 * on the blocking pool. Full jobs for creation, boot and tree changes obey the autoIndex setting;
 * incremental ones do not look at it. The table decides whether a project may start a job, and the
 * code here reacts to its refusal by logging, retrying or flagging a rerun. One process-wide state
 * holds the runner, the waits and the per-project sets behind a single mutex, which is not
 * recursive, so helpers that lock it must be called with it released.
 */
#include "kg/triggers/triggers.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/clock/clock.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_engine/kg_engine.hpp"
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
  // The runner is copied under the lock and called outside it, so a long job does not block the
  // triggers and set_job_runner may replace the runner meanwhile.
  JobRunner runner;
  {
    std::lock_guard lock(trigger_state().mu);
    runner = trigger_state().runner;
  }
  // Without a runner the job has already been entered in the table and is merely not run from
  // here.
  if (!runner) return;
  // Captured by value, because the caller's references may be gone when the pool gets to the job.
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
  // The refusal is recognised by its wording, here and in start_unless_running; rewording the
  // table's message would end both the retries and the folding.
  const bool running = started.error().message.find("already running") != std::string::npos;
  // woke_ms is passed on unchanged through the retries, so the limit counts from the first
  // attempt. With the defaults that is a try about every 500 ms for up to 1200000 ms, or 20
  // minutes.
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
  // The settings are loaded on each call, so a changed switch counts from the next trigger on.
  if (!trigger_auto_on(root)) return;
  auto started = kg::job_table().start_job(project_id, trigger_request(jobs::JobMode::Full, std::nullopt, trigger));
  if (!started) {
    logs::warn("kg", "auto-index for project " + project_id + " (" + std::string(trigger) +
                         ") skipped: " + started.error().message);
    return;
  }
  trigger_run(root, *started);
}

void auto_index_created(const fs::path& root, const std::vector<std::string>& project_ids) {
  for (const auto& id : project_ids) auto_index(root, id, "create");
}

void tree_changed(const fs::path& root, const std::vector<std::string>& project_ids) {
  for (const auto& id : project_ids) {
    bool present = false;
    // A cached graph is proof enough that the project has one; the disk is looked at only when
    // nothing is cached.
    if (auto cached = kg_engine::cached_handle(id)) {
      (*cached)->release_graph();
      present = true;
    }
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as no graph instead of throwing.
    present = present || fs::is_regular_file(root / id / "kg" / "nodes.jsonl", ec);
    if (present) scope_reindex(root, id);
  }
}

bool boot_index(const fs::path& root, const std::string& project_id, bool never_indexed) {
  {
    std::lock_guard lock(trigger_state().mu);
    // The project is marked before never_indexed is looked at, so the first call decides for good:
    // a call with false followed by one with true starts nothing.
    if (!trigger_state().booted.insert(project_id).second) return false;
  }
  if (!never_indexed) return false;
  auto_index(root, project_id, "boot");
  return true;
}

bool has_job_runner() {
  std::lock_guard lock(trigger_state().mu);
  return static_cast<bool>(trigger_state().runner);
}

Result<jobs::Job> start_incremental(const fs::path& root, const std::string& project_id,
                                    std::optional<std::vector<std::string>> sources, std::string_view trigger) {
  auto started =
      kg::job_table().start_job(project_id, trigger_request(jobs::JobMode::Incremental, std::move(sources), trigger));
  // A refusal is returned unlogged, leaving the caller to report it, as rev_reindex does.
  if (started) trigger_run(root, *started);
  return started;
}

void rev_reindex(const fs::path& root, const std::string& project_id,
                 std::optional<std::vector<std::string>> sources, std::string_view trigger) {
  auto started = start_incremental(root, project_id, std::move(sources), trigger);
  if (!started)
    logs::warn("kg", "rev-triggered reindex for project " + project_id + " skipped: " + started.error().message);
}

void scope_reindex(const fs::path& root, const std::string& project_id) {
  if (!trigger_auto_on(root)) return;
  {
    std::lock_guard lock(trigger_state().mu);
    // A failed insert means a timer is already waiting for this project, and its job will cover
    // this request too.
    if (!trigger_state().pending_scope.insert(project_id).second) return;
  }
  // timing() takes the state's mutex itself, so the block above must have released it; calling it
  // under that lock would deadlock.
  runtime::after(timing().scope_wait, [root, project_id] {
    {
      std::lock_guard lock(trigger_state().mu);
      // The mark goes before the job is tried, so a tree change arriving from now on gets a timer
      // of its own instead of joining a job that may already have read the old tree.
      trigger_state().pending_scope.erase(project_id);
    }
    trigger_scope_attempt(root, project_id, clock::monotonic_ms());
  });
}

Result<jobs::Job> start_unless_running(const fs::path& root, const std::string& project_id,
                                       std::optional<std::vector<std::string>> changed_paths,
                                       std::string_view trigger) {
  auto& table = kg::job_table();
  auto request = trigger_request(jobs::JobMode::Incremental, repository_sources(), trigger);
  request.changed_paths = std::move(changed_paths);
  auto started = table.start_job(project_id, request);
  if (started) {
    trigger_run(root, *started);
    return started;
  }
  if (started.error().message.find("already running") == std::string::npos) return std::unexpected(started.error());
  // Folded into the active job: one follow-up runs when it ends. The flag
  // is set under the table's lock and only while that job is still active,
  // so a job that ended meanwhile leaves no flag for the next one.
  auto active = table.find_job(project_id);
  // The job that caused the refusal can end before this lookup; the caller then gets the refusal
  // itself.
  if (!active) return std::unexpected(started.error());
  if (auto handle = kg_engine::cached_graph(root, project_id)) {
    table.update_job(active->id, [&](jobs::Job& j) {
      if (j.status == jobs::JobStatus::Queued || j.status == jobs::JobStatus::Running) (*handle)->set_rerun();
    });
  }
  // Looked up again so that the caller gets the job's present state.
  if (auto still = table.find_job(project_id)) return *still;
  return std::unexpected(started.error());
}

// The flag is shared by pointer, so it outlives whichever side ends first. With the default timing
// a round is 120 steps of 5000 ms, ten minutes, and the first job comes only after a whole round.
void reconcile_loop(const fs::path& root, const std::string& project_id, std::shared_ptr<std::atomic<bool>> stop) {
  while (true) {
    // Read anew each round, so set_timing takes effect from the next round, not within the current
    // one.
    const Timing t = timing();
    // Each step is slept in slices of at most 100 ms, so the service's stop
    // does not wait out a step.
    const auto slice = std::min(t.reconcile_step, std::chrono::milliseconds(100));
    for (unsigned step = 0; step < t.reconcile_steps; ++step) {
      // The last slice is cut to what is left: a step of 250 ms sleeps 100, 100 and 50.
      for (auto left = t.reconcile_step; left.count() > 0; left -= slice) {
        if (stop->load()) return;
        std::this_thread::sleep_for(std::min(left, slice));
      }
    }
    // Catches a stop set during the last sleep, so that no job is started after it.
    if (stop->load()) return;
    (void)start_unless_running(root, project_id, std::nullopt, "watch");
  }
}

}  // namespace rez::triggers
