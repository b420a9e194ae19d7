/*
 * Runs each job on its own thread and records its progress and outcome in a single registry
 * guarded by one mutex. start checks and reserves the app under the lock, then launches a body
 * that builds a JobGuard and hands it to the work. The work reports through push_line and settles
 * with finish; the guard's destructor covers work that returns without settling. A target's new
 * job replaces its old one, so late calls are matched by job id and ignored when it differs.
 * Readers get copies, never references into the registry.
 */
#include "providers/deployments/jobs.hpp"

#include <mutex>
#include <system_error>

#include "base/env/env.hpp"
#include "base/time/time.hpp"
#include "service/known_values/known_values.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::machine_jobs {

namespace {

using Key = std::pair<std::string, std::string>;

// Jobs are keyed by project and target, so only the newest job of a target is kept. An empty clock
// or starter means the real one.
struct Registry {
  std::mutex mu;
  std::map<Key, MachineJob> jobs;
  // Each busy app and the id of the job that holds it: only that job's
  // finish or guard frees it, so a late guard never frees a newer job's app.
  std::map<std::string, std::string, std::less<>> busy;
  // Goes up with each accepted start and is not reset when the registry is cleared, so two jobs
  // started in the same second still get different ids.
  std::uint64_t sequence = 0;
  std::function<std::string()> clock;
  std::function<void(std::string, std::function<void()>)> starter;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Called with mu held, which protects the clock. A test clock must therefore not call back into
// the registry, as the mutex is not recursive.
std::string now_text(Registry& r) { return r.clock ? r.clock() : time::now_rfc3339(); }

std::string shown_app(std::string_view app) { return app == kRororApp ? "roror" : std::string(app); }

// Looks only at the first letter: "an update", "a deploy". An empty kind takes "a".
std::string with_article(std::string_view kind) {
  const char c = kind.empty() ? 'x' : kind.front();
  const bool vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
  return std::string(vowel ? "an " : "a ") + std::string(kind);
}

// The first running job of the app (any app when none is named).
const MachineJob* running_job(const Registry& r, std::optional<std::string_view> app) {
  // The pointer leads into the map, so it may be used only while the caller holds mu.
  for (const auto& [key, job] : r.jobs)
    if (job.status == "running" && (!app || job.app == *app)) return &job;
  return nullptr;
}

// Each round scans for the earliest start among the jobs that are not running and erases it. Start
// times are compared as text. When only running jobs are left, the map is allowed to stay over the
// limit. The caller holds mu.
void prune(Registry& r) {
  while (r.jobs.size() > kMaxJobs) {
    auto oldest = r.jobs.end();
    for (auto it = r.jobs.begin(); it != r.jobs.end(); ++it)
      if (it->second.status != "running" && (oldest == r.jobs.end() || it->second.started_at < oldest->second.started_at))
        oldest = it;
    if (oldest == r.jobs.end()) return;
    r.jobs.erase(oldest);
  }
}

// Drops the separators: "2027-01-02T08:00:00Z" becomes "20270102T080000Z".
std::string id_stamp(std::string_view started_at) {
  std::string out;
  for (char c : started_at)
    if (c != ':' && c != '-' && c != '.') out += c;
  return out;
}

void free_app(Registry& r, std::string_view app, std::string_view id) {
  if (auto it = r.busy.find(app); it != r.busy.end() && it->second == id) r.busy.erase(it);
}

void replace_all(std::string& s, const std::string& from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement is not itself searched again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

json::Value job_value(const MachineJob& job) {
  json::Object o;
  o.push_back("id", job.id);
  o.push_back("kind", job.kind);
  o.push_back("projectId", job.project_id);
  o.push_back("targetId", job.target_id);
  o.push_back("app", job.app);
  o.push_back("status", job.status);
  o.push_back("startedAt", job.started_at);
  if (job.finished_at) o.push_back("finishedAt", *job.finished_at);
  json::Array lines;
  for (const auto& l : job.lines) lines.emplace_back(l);
  o.push_back("lines", json::Value(std::move(lines)));
  if (job.result) o.push_back("result", *job.result);
  if (job.error) o.push_back("error", *job.error);
  return json::Value(std::move(o));
}

JobGuard::JobGuard(std::string project_id, std::string target_id, std::string id, std::string app)
    : project_id_(std::move(project_id)), target_id_(std::move(target_id)), id_(std::move(id)), app_(std::move(app)) {}

JobGuard::JobGuard(JobGuard&& o) noexcept
    : project_id_(std::move(o.project_id_)),
      target_id_(std::move(o.target_id_)),
      id_(std::move(o.id_)),
      app_(std::move(o.app_)),
      held_(o.held_) {
  // Only one guard may release the app. The guard moved from is still destroyed later, and this
  // makes its destructor do nothing.
  o.held_ = false;
}

// Takes mu, so a guard must not be dropped by code that already holds it. A job that finish has
// settled, or that a newer one replaced, keeps its state.
JobGuard::~JobGuard() {
  if (!held_) return;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  free_app(r, app_, id_);
  auto job = r.jobs.find({project_id_, target_id_});
  if (job != r.jobs.end() && job->second.id == id_ && job->second.status == "running") {
    job->second.status = "failed";
    job->second.finished_at = now_text(r);
    job->second.error = "the job stopped without an answer";
  }
}

void push_line(std::string_view project_id, std::string_view target_id, std::string_view id, std::string line) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto job = r.jobs.find({std::string(project_id), std::string(target_id)});
  if (job == r.jobs.end() || job->second.id != id) return;
  auto& lines = job->second.lines;
  // Masked before it is stored, so the registry does not hold the raw line; only values known at
  // this moment are covered.
  lines.push_back(known_values::redact_known_values(line));
  // Drops from the front, so the newest lines remain: at 401 lines the first one goes.
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines.size() - kMaxLines));
}

roror::ProgressSink sink_for(std::string project_id, std::string target_id, std::string id) {
  // The sink owns copies of the ids, so it may outlive its job; push_line then ignores what it
  // sends.
  return [project_id = std::move(project_id), target_id = std::move(target_id), id = std::move(id)](std::string line) {
    push_line(project_id, target_id, id, std::move(line));
  };
}

Result<MachineJob> start(std::string kind, std::string project_id, std::string target_id, std::string app, Work work) {
  Registry& r = registry();
  MachineJob job;
  {
    // The checks and the reservation share one lock, so two starts for the same app cannot both
    // pass.
    std::lock_guard lk(r.mu);
    if (r.busy.contains(app)) {
      const MachineJob* running = running_job(r, app);
      return fail(with_article(running ? running->kind : "job") + " of " + shown_app(app) + " is running already");
    }
    // An update that meets a running update was already refused above, so this is reached only by
    // other apps.
    if (r.busy.contains(kRororApp)) return fail("roror is being updated: wait for it");
    if (app == kRororApp && !r.busy.empty()) {
      const MachineJob* running = running_job(r, std::nullopt);
      return fail(with_article(running ? running->kind : "job") + " of " +
                  (running ? shown_app(running->app) : std::string("an app")) +
                  " is running: update roror when it is done");
    }
    ++r.sequence;
    job.started_at = now_text(r);
    job.id = id_stamp(job.started_at) + "-" + std::to_string(r.sequence);
    job.kind = std::move(kind);
    job.project_id = std::move(project_id);
    job.target_id = std::move(target_id);
    job.app = std::move(app);
    r.busy.insert_or_assign(job.app, job.id);
    r.jobs.insert_or_assign(Key{job.project_id, job.target_id}, job);
    // Pruning comes after the insert. The new job is running, so it cannot be the one removed.
    prune(r);
  }
  auto body = [job, work = std::move(work)]() mutable {
    // The guard is built inside the body, so it exists only once the body runs. Passing it by
    // value lets it go when the work ends, whether it returns or throws.
    JobGuard guard(job.project_id, job.target_id, job.id, job.app);
    work(job, std::move(guard));
  };
  // The launch happens outside the lock because the body takes mu itself, and a starter may run it
  // at once on this thread.
  try {
    auto starter = r.starter;
    if (starter)
      starter("machine-" + job.kind, std::move(body));
    else
      runtime_threads::start_thread("machine-" + job.kind, std::move(body));
  } catch (const std::system_error& e) {
    // The body never ran, so no guard will release the app. The reservation and the job are undone
    // here, or the app would stay busy.
    std::lock_guard lk(r.mu);
    free_app(r, job.app, job.id);
    if (auto it = r.jobs.find({job.project_id, job.target_id}); it != r.jobs.end() && it->second.id == job.id)
      r.jobs.erase(it);
    return fail(std::string("could not start the job: ") + e.what());
  }
  // The job as it started; its thread may have settled the registry's own entry by now.
  return job;
}

void finish(const MachineJob& job, const Result<json::Value>& outcome) {
  Registry& r = registry();
  // The outcome is shortened or masked before the lock is taken, so a large result does not hold
  // up other callers.
  std::optional<json::Value> result;
  std::optional<std::string> error;
  if (outcome)
    result = tilde_home(*outcome);
  else
    error = known_values::redact_known_values(outcome.error().message);
  std::lock_guard lk(r.mu);
  // The app is free the moment its job is settled: a start in between must
  // not find the app busy with no job running.
  free_app(r, job.app, job.id);
  auto it = r.jobs.find({job.project_id, job.target_id});
  // The target's entry may belong to a newer job or be gone; this outcome is then dropped.
  if (it == r.jobs.end() || it->second.id != job.id) return;
  it->second.finished_at = now_text(r);
  if (result) {
    it->second.status = "done";
    it->second.result = std::move(result);
  } else {
    it->second.status = "failed";
    it->second.error = std::move(error);
  }
}

std::optional<MachineJob> get(std::string_view project_id, std::string_view target_id) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.jobs.find({std::string(project_id), std::string(target_id)});
  if (it == r.jobs.end()) return std::nullopt;
  return it->second;
}

std::vector<MachineJob> all() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<MachineJob> out;
  out.reserve(r.jobs.size());
  for (const auto& [key, job] : r.jobs) out.push_back(job);
  return out;
}

bool is_busy(std::string_view app) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return r.busy.find(app) != r.busy.end();
}

json::Value tilde_home(json::Value v) {
  std::optional<std::string> home = env::given("USERPROFILE");
  if (!home) home = env::given("HOME");
  if (!home) return v;
  // A std::function, so that the walk can call itself for nested arrays and objects. Only values
  // are rewritten; object keys stay as they are.
  const std::function<void(json::Value&)> walk = [&](json::Value& x) {
    if (x.is_string()) {
      std::string s = x.as_string();
      replace_all(s, *home, "~");
      x = json::Value(std::move(s));
    } else if (x.is_array()) {
      for (auto& e : x.as_array()) walk(e);
    } else if (x.is_object()) {
      for (auto& [k, e] : x.as_object()) walk(e);
    }
  };
  walk(v);
  return v;
}

void set_clock_for_tests(std::function<std::string()> now) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.clock = std::move(now);
}

void set_thread_starter_for_tests(std::function<void(std::string, std::function<void()>)> starter) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.starter = std::move(starter);
}

// Leaves the sequence, the clock and the starter as they are.
void clear_for_tests() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.jobs.clear();
  r.busy.clear();
}

}  // namespace rez::machine_jobs
