/*
 * Moves the running task loops of a project forward, step by step. step_project takes a
 * process-wide lock, loads the running loops and acts on each one's current stage by its kind:
 * human and platform stages are handled inside the step, while check stages are posted as
 * background jobs that run their commands outside the lock. When a stage's work gives an answer,
 * the loop goes to carry_on. Shared state holds the retry times and in-flight keys that decide
 * when a stage is due, and the boot stamp and run ids that tell orphaned check runs from live
 * ones.
 */
#include "orchestration/driver/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "orchestration/task_loop/deploy.hpp"
#include "orchestration/task_loop/machine.hpp"
#include "orchestration/task_loop/stages.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "planning/verify/check_exec.hpp"
#include "planning/verify/check_launch.hpp"
#include "planning/verify/check_runs.hpp"
#include "files/run_scripts/discover.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"

namespace rez::driver {

namespace lt = loop_templates;
using task_loop::Loop;
using task_loop::LoopAnswer;
using task_loop::Where;

namespace {

// One step of any project at a time.
std::mutex& step_lock() {
  static std::mutex m;
  return m;
}

// m guards both members. Platform keys are project/loop/stage, and check keys add the stage's
// start time. Entries of retry are overwritten by later attempts but not removed.
struct Keyed {
  std::mutex m;
  std::map<std::string, std::int64_t> retry;  // stage key -> the Unix second of the last attempt
  std::set<std::string> in_flight;            // check stages whose job runs
};
// Allocated once and not freed, so a background job still running while the process exits does not
// meet a destroyed mutex or map.
Keyed& keyed() {
  static auto* k = new Keyed();
  return *k;
}

std::int64_t driver_now() {
  const std::int64_t s = clock::now_unix_secs();
  return s < 0 ? 0 : s;
}

std::string driver_seconds(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000.0);
  return buf;
}

// A stage's work; its exception is that attempt's failure. Work done inside
// a step that took more than 30 s says so: every other step waited for it.
template <class F>
auto driver_job(const std::string& project, const std::string& key, const std::string& stage, F f,
                bool in_step = true) -> Result<std::invoke_result_t<F>, std::string> {
  const auto started = std::chrono::steady_clock::now();
  // The outer Result fails when f throws. A failure that f itself returns sits one level deeper,
  // inside the value, so callers have to look at both levels.
  Result<std::invoke_result_t<F>, std::string> out = std::unexpected(std::string("the job did not run"));
  try {
    out = f();
  } catch (const std::exception& e) {
    out = std::unexpected(std::string("the job failed: ") + e.what());
  } catch (...) {
    out = std::unexpected(std::string("the job failed"));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  if (in_step && took > kSlowStep)
    logs::warn("task-loops", project + "/" + key + ": the " + stage + " stage took " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                                 " s; every other project's step waited for it");
  return out;
}

}  // namespace

namespace {
std::string& driver_boot_slot() {
  static std::string s;
  return s;
}
std::once_flag& driver_boot_once() {
  static std::once_flag once;
  return once;
}
}  // namespace

namespace {
struct DriverBegun {
  std::mutex m;
  std::set<std::string> ids;
};
DriverBegun& driver_begun() {
  static auto* b = new DriverBegun();
  return *b;
}
}  // namespace

void note_began(const std::string& run) {
  auto& b = driver_begun();
  std::lock_guard lk(b.m);
  b.ids.insert(run);
}

bool began_here(const std::string& run) {
  auto& b = driver_begun();
  std::lock_guard lk(b.m);
  return b.ids.contains(run);
}

void note_boot() {
  std::call_once(driver_boot_once(), [] { driver_boot_slot() = time::now_rfc3339(); });
}

// Empty until note_boot has run, and check_stage then closes no run by its age. The first
// note_boot call sets the stamp and later ones leave it. It is read without a lock, so note_boot
// must be finished before other threads ask.
std::string boot_stamp() { return driver_boot_slot(); }

void set_active(std::string_view project, bool on) { task_loop::mark_project_running(project, on); }
std::vector<std::string> active_projects() { return task_loop::running_projects(); }

// Returns how many projects have at least one running loop, and sets the active mark of each
// project it can load, on or off. A folder without a loops file, or whose loops do not load, is
// passed over and its mark stays as it was.
std::size_t startup_scan(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) ids.push_back(it->path().filename().string());
  for (const auto& id : ids) {
    std::error_code fe;
    auto path = task_loop::loops_path(root, id);
    if (!path || !fs::exists(*path, fe)) continue;
    auto loops = task_loop::load_loops(root, id);
    if (!loops) continue;
    bool running = false;
    for (const auto& [k, l] : *loops) running = running || l.status == "running";
    set_active(id, running);
    if (running) ++n;
  }
  return n;
}

std::vector<std::pair<std::string, Loop>> running_loops(const fs::path& root, std::string_view project) {
  std::vector<std::pair<std::string, Loop>> out;
  auto loops = task_loop::load_loops(root, project);
  if (!loops) {
    logs::warn("task-loops", std::string(project) + ": " + loops.error().message);
    return out;
  }
  for (auto& [k, l] : *loops)
    if (l.status == "running") out.emplace_back(k, std::move(l));
  return out;
}

// Spaces the retries of a blocked stage by 60 seconds: with the last attempt at 1000, 1059 is
// refused and 1060 accepted. A stage that is not blocked is due at once. The time is stored when
// the answer is true, so a refusal does not lengthen the wait.
bool platform_due(const std::string& key, bool blocked, std::int64_t now) {
  auto& k = keyed();
  std::lock_guard lk(k.m);
  if (auto it = k.retry.find(key); blocked && it != k.retry.end() && now - it->second <= 59) return false;
  k.retry[key] = now;
  return true;
}

// Works like platform_due with 30 seconds, but a true answer also claims the key, so a second job
// for the same visit cannot start. The test and the claim share one lock. The caller must see that
// the key is erased after the job, or the stage would not be due again.
bool check_due(const std::string& key, bool blocked, std::int64_t now) {
  auto& k = keyed();
  std::lock_guard lk(k.m);
  if (k.in_flight.contains(key)) return false;
  if (auto it = k.retry.find(key); blocked && it != k.retry.end() && now - it->second <= 29) return false;
  k.retry[key] = now;
  k.in_flight.insert(key);
  return true;
}

// The key has to be built exactly as start_check_stage builds it; a change in one place needs the
// same change in the other.
bool check_in_flight(const std::string& project, const std::string& key, const std::string& stage,
                     const std::string& started_at) {
  auto& k = keyed();
  std::lock_guard lk(k.m);
  return k.in_flight.contains(project + "/" + key + "/" + stage + "/" + started_at);
}

// ---------------------------------------------------------------- check stages

namespace {

std::string driver_exit_text(const std::optional<std::int32_t>& code) {
  return code ? "exit " + std::to_string(*code) : std::string("no exit code (killed or lost)");
}

}  // namespace

// Runs the stage's checks one after another on the calling thread. It returns an error when the
// project, loop or stage cannot be read or the result cannot be recorded, an empty optional when
// the stage is blocked, and an answer when the checks ended, green or red, and the loop was
// advanced. The limit goes to each check by itself.
Result<std::optional<LoopAnswer>> check_stage(const fs::path& root, const std::string& project, const std::string& key,
                                              const std::string& stage_id, std::chrono::milliseconds limit) {
  using Out = Result<std::optional<LoopAnswer>>;
  const Where w{root, project};
  auto p = project::get(root, project);
  if (!p) return fail(p.error().message);
  auto loops = task_loop::load_loops(root, project);
  if (!loops) return std::unexpected(loops.error());
  auto it = loops->find(key);
  if (it == loops->end()) return fail("the loop went away");
  const Loop loop = it->second;
  auto tp = task_loop::template_error(loop);
  if (!tp) return std::unexpected(tp.error());
  const lt::Stage* stage = lt::stage_by_name(**tp, stage_id);
  if (!stage) return fail("no such stage");
  const task_loop::StageRun* srun = task_loop::find_stage_state(loop, stage_id);
  // Names the visit these checks belong to. It is taken now and put into the result at the end,
  // because the stored loop may have moved on while the commands ran.
  const std::string started_at = srun && srun->started_at ? *srun->started_at : std::string();
  const auto ids = task_loop::stage_checks(*stage, *p);
  // A run the service left open when it stopped is closed as lost.
  if (srun && srun->check_run)
    if (auto runs = checks::load_runs(root, project))
      for (const auto& r : runs->runs)
        if (r.id == *srun->check_run && !r.finished_at)
          (void)checks::finish_run(root, project,
                                   checks::FinishedRun{r.id, {"!! lost — Rez restarted before this run finished"},
                                                       std::nullopt, std::nullopt});
  // So is one of this stage's checks that an earlier service began and no
  // stage run names any more (its loop was stopped or restarted meanwhile):
  // no run of this service holds it, and it would block every loop of the
  // project until it counts as lost by age.
  if (const std::string boot = boot_stamp(); !boot.empty())
    for (const auto& id : ids)
      if (auto open = checks::find_running(root, project, id);
          open && *open && (*open)->started_at <= boot && !began_here((*open)->id))
        (void)checks::finish_run(root, project,
                                 checks::FinishedRun{(*open)->id, {"!! lost — Rez restarted before this run finished"},
                                                     std::nullopt, std::nullopt});
  // Stores the reason on the stage and returns success without an answer, so the caller neither
  // warns nor carries on. The reason is logged when it has changed; otherwise a stage that is
  // retried would repeat the same line each time.
  auto blocked = [&](std::string reason) -> Out {
    auto changed = task_loop::set_blocked(w, key, stage_id, reason);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) logs::warn("task-loops", project + "/" + key + ": " + reason);
    return std::optional<LoopAnswer>();
  };
  std::vector<std::string> results, made;
  std::optional<std::string> red;
  for (const auto& id : ids) {
    // Read anew for each check, since an earlier one may have run long and the project's settings
    // can change meanwhile.
    auto now_p = project::get(root, project);
    if (!now_p) return blocked("the " + stage_id + " stage runs check '" + id + "': " + now_p.error().message);
    auto check = checks::check_by_id(*now_p, id);
    if (!check) return blocked("the " + stage_id + " stage runs check '" + id + "': " + check.error().message);
    auto running = checks::find_running(root, project, id);
    if (running && *running)
      return blocked("check '" + id + "' is already running as " + (*running)->id +
                     " — poll GET /api/projects/:id/check-runs until it finishes");
    auto repo = resolve::project_repo_path(now_p->meta.repo, now_p->meta.working_dir, project);
    if (!repo) return blocked("project '" + project + "' has no checkout to run its checks in: " + repo.error().message);
    auto launch = checks::resolve_command(id, *check, now_p->meta, *repo);
    if (!launch) return blocked(launch.error().message);
    auto env = run_scripts::vault_env(*launch, launch->cwd.value_or(std::string()), project);
    if (!env) return blocked("the check's environment cannot be made: " + env.error().message);
    const std::string script = checks::script_or_default(*check, *now_p);
    // The run is opened after the command, folder and environment are settled, so a block on one
    // of those leaves no open run behind that would pass for a running check.
    auto begun = checks::begin_run(
        root, project, checks::NewRun{id, checks::run_kind(*check, *launch), launch->id, launch->display, std::nullopt});
    if (!begun) return blocked(begun.error().message);
    // A run whose start stamp equals the boot stamp passes the <= test above; this note is what
    // keeps that clean-up from closing it as lost.
    note_began(begun->id);
    (void)changelog::append(root, project, "check_run",
                            json::Value(json::Object{{"checkId", id}, {"runId", begun->id}, {"script", script}, {"loop", key}}));
    (void)task_loop::record_check_run(w, key, stage_id, begun->id);
    const std::string label = checks::run_label("", id);
    const auto outcome = checks::execute(limit, launch->argv, launch->cwd.value_or(std::string()), *env, false, "Rez check",
                                         std::chrono::milliseconds(5000), "the project's checks");
    auto finished = checks::finish_run(
        root, project, checks::FinishedRun{begun->id, outcome.tail, outcome.exit_code, outcome.duration_ms});
    if (!finished) return blocked(finished.error().message);
    (void)changelog::append(
        root, project, "check_done",
        json::Value(json::Object{{"runId", begun->id},
                                 {"exitCode", outcome.exit_code ? json::Value(static_cast<std::int64_t>(*outcome.exit_code))
                                                                : json::Value()},
                                 {"loop", key}}));
    made.push_back(begun->id);
    const std::string secs = driver_seconds(finished->duration_ms ? static_cast<std::int64_t>(*finished->duration_ms) : 0);
    // An absent exit code does not equal 0, so a run that was killed counts as red.
    if (finished->finished_at && finished->exit_code == 0) {
      results.push_back("check " + label + ": green (exit 0, " + secs + " s)");
      continue;
    }
    std::string last;
    const auto& tail = finished->tail;
    // Starts 30 lines before the end: a tail of 45 lines gives indexes 15 to 44, and one of 12 is
    // taken whole. Without the size test the unsigned subtraction would wrap.
    for (std::size_t i = tail.size() > 30 ? tail.size() - 30 : 0; i < tail.size(); ++i)
      last += (last.empty() ? "" : "\n") + tail[i];
    std::string note = "check " + label + " failed (" + driver_exit_text(finished->exit_code) + ", " + secs +
                       " s). Last lines:\n" + last;
    red = std::string(text::truncate_chars(note, 3000));
    // The first red check ends the stage: the ones after it are not run, and made holds the runs
    // up to and including the red one.
    break;
  }
  task_loop::CheckStageResult result;
  result.task = key;
  result.stage = stage_id;
  result.started_at = started_at;
  result.runs = made;
  // A stage without checks passes too, with an empty note, because nothing turned red.
  result.passed = !red;
  if (red) {
    result.note = *red;
  } else {
    for (const auto& r : results) result.note += (result.note.empty() ? "" : "; ") + r;
  }
  // The result is stored first, as advance_loop is given just the place and the key, not the
  // result.
  auto recorded = task_loop::finish_check_stage(w, result);
  if (!recorded) return std::unexpected(recorded.error());
  auto next = task_loop::advance_loop(w, key);
  if (!next) return std::unexpected(next.error());
  return std::optional<LoopAnswer>(std::move(*next));
}

bool start_check_stage(const Shared& st, const std::string& project, const std::string& key, const Loop& loop,
                       const lt::Stage& stage) {
  const task_loop::StageRun* run = task_loop::find_stage_state(loop, stage.id);
  if (!run || !run->started_at) return false;
  // With the start time in the key, a later visit to the same stage is neither held back by the
  // earlier visit's wait nor taken for its job.
  const std::string k = project + "/" + key + "/" + stage.id + "/" + *run->started_at;
  if (!check_due(k, run->blocked.has_value(), driver_now())) return false;
  const std::string stage_id = stage.id;
  paths::post_blocking([st, project, key, stage_id, k] {
    auto body = driver_job(
        project, key, stage_id, [&] { return check_stage(st->root, project, key, stage_id); }, false);
    {
      // This is reached after a thrown failure too, since driver_job turns exceptions into an
      // error. The key is freed before carry_on, and the braces release the lock so that carry_on
      // does not run under it.
      auto& kd = keyed();
      std::lock_guard lk(kd.m);
      kd.in_flight.erase(k);
    }
    Result<std::optional<LoopAnswer>> out = body ? std::move(*body) : fail(body.error());
    if (!out) {
      logs::warn("task-loops", project + "/" + key + ": the " + stage_id + " checks could not run: " + out.error().message);
      return;
    }
    if (*out) carry_on(st, project, key, (*out)->loop, next_seat_of(**out));
  });
  return true;
}

// ---------------------------------------------------------------- steps

namespace {

// REZ_DRIVER_STEP_LOG names a file every step appends one line to,
// "<project> <begin> <end>" in Unix milliseconds, written whole by one
// append: the record that steps never overlap, for whoever watches a run.
class StepMark {
 public:
  explicit StepMark(const std::string& project) : project_(project), begin_(clock::now_unix_ms()) {}
  ~StepMark() {
    static const std::optional<std::string> path = env::text("REZ_DRIVER_STEP_LOG");
    if (!path || path->empty()) return;
    const std::string line = project_ + " " + std::to_string(begin_) + " " + std::to_string(clock::now_unix_ms()) + "\n";
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  // A copy would write a second line for the same step.
  StepMark(const StepMark&) = delete;
  StepMark& operator=(const StepMark&) = delete;

 private:
  std::string project_;
  std::int64_t begin_;
};

}  // namespace

// Visits each running loop once, from the list loaded at the start; a loop that moves on during
// the pass is not visited a second time in it.
void step_project(const Shared& st, const std::string& project) {
  std::lock_guard lk(step_lock());
  // Declared after the lock and so destroyed before it: the line is written while the lock is
  // still held, and the next step cannot begin until this one's end is taken.
  const StepMark mark(project);
  const fs::path root = st->root;
  auto loops = running_loops(root, project);
  if (loops.empty()) {
    set_active(project, false);
    return;
  }
  for (const auto& [key, loop] : loops) {
    auto tp = task_loop::template_error(loop);
    if (!tp || !loop.current) continue;
    const lt::Stage* stage = lt::stage_by_name(**tp, *loop.current);
    if (!stage) continue;
    const std::string where = project + "/" + key;
    // A platform stage's visit: its failure logged, a moved loop carried on.
    auto stage_ended = [&](const Result<Result<std::optional<LoopAnswer>>, std::string>& r) {
      if (!r) logs::warn("task-loops", where + ": the " + stage->id + " stage did not finish: " + r.error());
      else if (!*r) logs::warn("task-loops", where + ": the " + stage->id + " stage could not run: " + r->error().message);
      else if (**r) carry_on(st, project, key, (**r)->loop, next_seat_of(***r));
    };
    switch (stage->kind) {
      case lt::StageKind::Seat: break;
      case lt::StageKind::Check: (void)start_check_stage(st, project, key, loop, *stage); break;
      case lt::StageKind::Human: {
        auto r = driver_job(project, key, stage->id, [&] { return gate_check(root, project, key, loop, stage->id); });
        if (!r) logs::warn("task-loops", where + ": the human stage did not finish: " + r.error());
        else if (!*r) logs::warn("task-loops", where + ": " + r->error().message);
        else if (**r) carry_on(st, project, key, (**r)->loop, next_seat_of(***r));
        break;
      }
      case lt::StageKind::Zevireru: {
        // Deploy comes before the platform_due test, so it is visited at each step, even when the
        // stage is blocked.
        if (stage->op == lt::StageOp::Deploy) {
          // Each visit starts or checks the jobs and never waits for one.
          const Where w{root, project};
          auto r = driver_job(project, key, stage->id, [&] { return task_loop::deploy::run_stage(w, key); });
          stage_ended(r);
          break;
        }
        const task_loop::StageRun* run = task_loop::find_stage_state(loop, stage->id);
        if (!platform_due(where + "/" + stage->id, run && run->blocked, driver_now())) break;
        const Where w{root, project};
        auto r = driver_job(project, key, stage->id, [&]() -> Result<std::optional<LoopAnswer>> {
          // The loop is advanced when the stage reports a change; otherwise the empty answer
          // leaves it where it is for a later step.
          auto changed = task_loop::run_zevireru_stage(w, key);
          if (!changed) return std::unexpected(changed.error());
          if (!*changed) return std::optional<LoopAnswer>();
          auto next = task_loop::advance_loop(w, key);
          if (!next) return std::unexpected(next.error());
          return std::optional<LoopAnswer>(std::move(*next));
        });
        stage_ended(r);
        break;
      }
    }
  }
}

void kick(const Shared& st, std::string project) {
  // The step runs as a posted job, where it may wait for the step lock while the caller goes on. A
  // failure is logged here because the caller gets no result back.
  paths::post_blocking([st, project = std::move(project)] {
    try {
      step_project(st, project);
    } catch (const std::exception& e) {
      logs::warn("task-loops", project + ": the kicked step failed: " + e.what());
    }
  });
}

}  // namespace rez::driver
