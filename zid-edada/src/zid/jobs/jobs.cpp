/*
 * Keeps the reindex jobs of the process in memory, and defines how requests and jobs read and
 * write as JSON. A job starts as queued in start_job; its runner then changes it through
 * update_job with the small functions at the end, until mark_done or mark_error closes it. The map
 * holds the jobs and a separate list holds their ids by last use, both under one mutex. Callers
 * get copies, so a change to a returned job does not reach the registry.
 */
#include "zid/jobs/jobs.hpp"

#include <algorithm>
#include <cstdio>

#include "base/time/time.hpp"

namespace rez::jobs {

// The argument's value is not used; its type picks the overload.
const json::Words<JobMode>& json_words(JobMode) {
  static const json::Words<JobMode> w{{"full", JobMode::Full}, {"incremental", JobMode::Incremental}};
  return w;
}

const json::Words<JobStatus>& json_words(JobStatus) {
  static const json::Words<JobStatus> w{{"queued", JobStatus::Queued},
                                        {"running", JobStatus::Running},
                                        {"done", JobStatus::Done},
                                        {"error", JobStatus::Error}};
  return w;
}

const json::Record<ReindexRequest>& ReindexRequest::json_record() {
  // The JSON defaults are taken from a default-built request, so they cannot drift from the
  // initialisers in the struct.
  static const ReindexRequest d;
  static const auto r = json::record<ReindexRequest>(
      "ReindexRequest", json::field("mode", &ReindexRequest::mode).defaults_to(d.mode),
      json::field("sources", &ReindexRequest::sources).defaulted(),
      json::field("embed", &ReindexRequest::embed).defaults_to(d.embed),
      json::field("trigger", &ReindexRequest::trigger).defaults_to(d.trigger),
      json::field("deep", &ReindexRequest::deep).defaulted());
  return r;
}

const json::Record<JobProgress>& JobProgress::json_record() {
  static const auto r = json::record<JobProgress>("JobProgress", json::field("phase", &JobProgress::phase),
                                                  json::field("done", &JobProgress::done),
                                                  json::field("total", &JobProgress::total));
  return r;
}

const json::Record<JobCounts>& JobCounts::json_record() {
  static const auto r = json::record<JobCounts>(
      "JobCounts", json::field("nodes", &JobCounts::nodes), json::field("edges", &JobCounts::edges),
      json::field("chunks", &JobCounts::chunks), json::field("embedded", &JobCounts::embedded),
      json::field("deleted", &JobCounts::deleted));
  return r;
}

const json::Record<Job>& Job::json_record() {
  static const auto r = json::record<Job>(
      "Job", json::field("id", &Job::id), json::field("projectId", &Job::projectId), json::field("mode", &Job::mode),
      json::field("sources", &Job::sources).skip_if_empty(), json::field("status", &Job::status),
      json::field("progress", &Job::progress), json::field("counts", &Job::counts),
      json::field("warnings", &Job::warnings), json::field("error", &Job::error).skip_if_empty(),
      json::field("startedAt", &Job::startedAt), json::field("finishedAt", &Job::finishedAt).skip_if_empty(),
      json::field("trigger", &Job::trigger));
  return r;
}

std::string job_id(std::uint64_t n) {
  // Six letters and signs, at most 20 digits and the closing zero need 27 bytes, so 32 hold any
  // number.
  char buf[32];
  std::snprintf(buf, sizeof buf, "kgjob_%06llu", static_cast<unsigned long long>(n));
  return buf;
}

namespace {

// An active job blocks another one for its project and is never removed to make room.
bool jobs_active(const Job& j) { return j.status == JobStatus::Queued || j.status == JobStatus::Running; }

}  // namespace

// Check and insertion happen under one lock, so two callers cannot both start a job for the same
// project.
Result<Job> JobRegistry::start_job(const std::string& project_id, const ReindexRequest& request) {
  std::lock_guard lock(mu_);
  for (const auto& [id, j] : jobs_) {
    if (j.projectId == project_id && jobs_active(j)) {
      return fail("a kg reindex job (" + id +
                  ") is already running for this project \u2014 wait for it to finish or poll it");
    }
  }
  // The number is taken after the project check, so refusing a second job for a busy project uses
  // none up.
  ++counter_;
  Job job;
  job.id = job_id(counter_);
  job.projectId = project_id;
  job.mode = request.mode;
  job.sources = request.sources;
  job.embed = request.embed;
  job.deep = request.deep;
  job.changed_paths = request.changed_paths;
  job.trigger = request.trigger;
  job.startedAt = time::now_rfc3339();
  // Room: finished (or missing) jobs leave, least recently used first, while
  // 32 or more are on record.
  while (order_.size() >= kKeepFinishedBelow) {
    // The front of the list is the least recently used id, so the first match is the one to drop.
    // An id without a job counts as removable too.
    auto it = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
      auto j = jobs_.find(id);
      return j == jobs_.end() || !jobs_active(j->second);
    });
    // With nothing but active jobs left, the list may grow past 32, up to the hard limit checked
    // below.
    if (it == order_.end()) break;
    // The map entry goes first, because the iterator still has to name the id.
    jobs_.erase(*it);
    order_.erase(it);
  }
  if (order_.size() >= kMaxJobs) {
    return fail(std::to_string(kMaxJobs) + " kg jobs are queued or running \u2014 wait for some to finish");
  }
  order_.push_back(job.id);
  jobs_.emplace(job.id, job);
  return job;
}

std::optional<Job> JobRegistry::get_job(const std::string& id) {
  std::lock_guard lock(mu_);
  // A linear search is enough for a list this short. Reading a job protects it from removal for
  // longer, which list_jobs and find_job do not do.
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) {
    order_.erase(it);
    order_.push_back(id);
  }
  auto j = jobs_.find(id);
  if (j == jobs_.end()) return std::nullopt;
  return j->second;
}

std::optional<Job> JobRegistry::find_job(const std::string& project_id) {
  std::lock_guard lock(mu_);
  for (const auto& [id, j] : jobs_) {
    if (j.projectId == project_id && jobs_active(j)) return j;
  }
  return std::nullopt;
}

std::size_t JobRegistry::active_count() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, j] : jobs_) n += jobs_active(j) ? 1 : 0;
  return n;
}

std::vector<Job> JobRegistry::list_jobs(const std::string& project_id) {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  for (const auto& id : order_) {
    auto j = jobs_.find(id);
    if (j != jobs_.end() && j->second.projectId == project_id) out.push_back(j->second);
  }
  return out;
}

// The change runs while the mutex is held and the mutex is not recursive, so the callback must not
// call the registry and should be brief.
void JobRegistry::update_job(const std::string& id, const std::function<void(Job&)>& change) {
  std::lock_guard lock(mu_);
  auto j = jobs_.find(id);
  if (j != jobs_.end()) change(j->second);
}

void set_phase(Job& j, std::string phase, std::uint64_t done, std::uint64_t total) {
  j.progress = JobProgress{std::move(phase), done, total};
}

void mark_running(Job& j) { j.status = JobStatus::Running; }

// Adds to what is there, for progress batch by batch, while set_totals overwrites the first three
// counts and leaves embedded and deleted alone.
void add_counts(Job& j, std::uint64_t nodes, std::uint64_t edges, std::uint64_t chunks, std::uint64_t deleted) {
  j.counts.nodes += nodes;
  j.counts.edges += edges;
  j.counts.chunks += chunks;
  j.counts.deleted += deleted;
}

void add_embedded(Job& j, std::uint64_t n) { j.counts.embedded += n; }

void set_totals(Job& j, std::uint64_t nodes, std::uint64_t edges, std::uint64_t chunks) {
  j.counts.nodes = nodes;
  j.counts.edges = edges;
  j.counts.chunks = chunks;
}

// Leaving the active states is what lets the project start its next job and makes this one
// removable.
void mark_done(Job& j) {
  j.status = JobStatus::Done;
  j.finishedAt = time::now_rfc3339();
}

void mark_error(Job& j, std::string text) {
  j.status = JobStatus::Error;
  j.error = std::move(text);
  j.finishedAt = time::now_rfc3339();
}

}  // namespace rez::jobs
