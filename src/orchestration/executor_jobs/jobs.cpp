/*
 * Keeps the executor's jobs as one JSON list on disk, with no copy held in memory between calls.
 * Lookups read the file afresh, while upsert, remove, mark_reported and store_fsm pass a small
 * edit to jobs_change, which reads, edits and rewrites the list under one process-wide lock. A job
 * is identified by its workflow id and node id together.
 */
#include "orchestration/executor_jobs/jobs.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"

namespace rez::executor_jobs {

namespace fs = std::filesystem;

const json::Record<JobFsm>& JobFsm::json_record() {
  using F = JobFsm;
  // The quoted keys are the on-disk names, so renaming one changes the format of lists already
  // saved. The static is built once, on first use.
  static const auto r = json::record<F>("FsmState", json::field("blocked", &F::blocked).defaulted(),
                                        json::field("idleSince", &F::idle_since).defaulted().skip_if_empty(),
                                        json::field("lastHeartbeatAt", &F::last_heartbeat_at).defaulted().skip_if_empty());
  return r;
}

const json::Record<Job>& Job::json_record() {
  using J = Job;
  static const auto r = json::record<J>(
      "Job", json::field("workflowId", &J::workflow_id), json::field("nodeId", &J::node_id),
      json::field("projectId", &J::project_id), json::field("agentName", &J::agent_name),
      json::field("claimedAt", &J::claimed_at), json::field("fsm", &J::fsm).defaulted(),
      json::field("reported", &J::reported).defaulted(), json::field("historyRef", &J::history_ref).defaulted(),
      json::field("startSha", &J::start_sha).defaulted());
  return r;
}

// A blank variable counts as unset, but any other value is used untrimmed. The path is worked out
// on each call, not cached.
fs::path jobs_path() {
  if (auto v = env::raw("REZ_EXECUTOR_JOBS"); v && !text::trim(*v).empty()) return fs::path(*v);
  return config::json_file_path("executor-jobs.json");
}

namespace {

// 64 MiB, or 67108864 bytes.
constexpr std::size_t kJobsFileCap = 64u << 20;

// Guards threads of this process only; another process writing the same file is not held off.
std::mutex& jobs_file_lock() {
  static std::mutex m;
  return m;
}

enum class JobsRead { Missing, Unreadable, Bad, Good };

// Fills out only on Good; otherwise the caller's list stays as it was. ENOENT separates a file
// that does not exist yet from one that could not be read.
JobsRead jobs_read_file(const fs::path& file, std::vector<Job>& out) {
  auto got = filesys::read_regular(file, kJobsFileCap, true);
  if (!got.bytes) return got.error == ENOENT ? JobsRead::Missing : JobsRead::Unreadable;
  auto list = json::read<std::vector<Job>>(*got.bytes);
  if (!list) return JobsRead::Bad;
  out = std::move(*list);
  return JobsRead::Good;
}

// The frame of every change: the lock, the list read, the change, the list
// written. A file that does not read as a job list is moved aside whole
// (nothing of it is lost, a line names where) and the list starts empty.
template <class Change>
Status jobs_change(Change change) {
  // Resolved once, so the read, the move aside and the write all use the same path.
  const fs::path file = jobs_path();
  // Held until the write is done, so two threads cannot both start from the same old list and lose
  // one edit. The mutex is not recursive: a change callback must not call upsert, remove or
  // another function that ends up here.
  std::lock_guard lock(jobs_file_lock());
  std::vector<Job> jobs;
  if (jobs_read_file(file, jobs) == JobsRead::Bad) {
    fs::path aside = file;
    // The millisecond suffix keeps successive bad files apart, as in
    // "executor-jobs.json.bad-1700000000000".
    aside += ".bad-" + std::to_string(clock::now_unix_ms());
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) {
      std::fprintf(stderr, "[executor-host] %s does not read as a job list and could not be moved aside (%s)\n",
                   file.c_str(), ec.message().c_str());
    } else {
      std::fprintf(stderr, "[executor-host] %s does not read as a job list; it was moved aside to %s\n",
                   file.c_str(), aside.c_str());
    }
    std::fflush(stderr);
    jobs.clear();
  }
  change(jobs);
  // Runs even if the change matched no job, so removing an absent job still rewrites the file and
  // can return a write error.
  return write(file, jobs);
}

// The pointer goes into the vector, so it must not be used after an insertion or erasure.
Job* jobs_first_of(std::vector<Job>& jobs, std::string_view workflow_id, std::string_view node_id) {
  for (auto& j : jobs)
    if (j.workflow_id == workflow_id && j.node_id == node_id) return &j;
  return nullptr;
}

}  // namespace

// A failed read looks the same as an empty list here, and a malformed file is left in place; only
// jobs_change moves it aside.
std::vector<Job> read(const fs::path& file) {
  std::vector<Job> jobs;
  if (jobs_read_file(file, jobs) != JobsRead::Good) return {};
  return jobs;
}

std::string list_text(const std::vector<Job>& jobs) {
  if (jobs.empty()) return "[]";
  return json::write_pretty(json::to_value(jobs));
}

Status write(const fs::path& file, const std::vector<Job>& jobs) {
  Status done;
  // A bare file name has no parent to create; done then keeps its default value, which has to
  // count as success for the write to go ahead.
  if (!file.parent_path().empty()) done = paths::create_dirs(file.parent_path(), true);
  if (done) done = paths::write_atomic(file, list_text(jobs) + "\n", 0600);
  return done;
}

std::vector<Job> load() { return read(jobs_path()); }

// Returns a copy, so editing it does not touch the file.
std::optional<Job> find(std::string_view workflow_id, std::string_view node_id) {
  auto jobs = load();
  if (Job* j = jobs_first_of(jobs, workflow_id, node_id)) return *j;
  return std::nullopt;
}

Status upsert(const Job& job) {
  return jobs_change([&](std::vector<Job>& jobs) {
    // Replaces the whole record, fsm and reported included, so a job loaded earlier can overwrite
    // newer values of both.
    if (Job* j = jobs_first_of(jobs, job.workflow_id, job.node_id)) *j = job;
    else jobs.push_back(job);
  });
}

Status remove(std::string_view workflow_id, std::string_view node_id) {
  return jobs_change([&](std::vector<Job>& jobs) {
    // Drops all entries with this pair, whereas the other edits touch just the first.
    std::erase_if(jobs, [&](const Job& j) { return j.workflow_id == workflow_id && j.node_id == node_id; });
  });
}

Status mark_reported(std::string_view workflow_id, std::string_view node_id) {
  return jobs_change([&](std::vector<Job>& jobs) {
    if (Job* j = jobs_first_of(jobs, workflow_id, node_id)) j->reported = true;
  });
}

// Replaces only the fsm, leaving a reported flag set meanwhile intact, and returns the job as
// stored. An empty optional means the job is gone from the list; an error means the write failed,
// even if a match was found.
Result<std::optional<Job>> store_fsm(std::string_view workflow_id, std::string_view node_id, const JobFsm& fsm) {
  std::optional<Job> stored;
  auto done = jobs_change([&](std::vector<Job>& jobs) {
    if (Job* j = jobs_first_of(jobs, workflow_id, node_id)) {
      j->fsm = fsm;
      stored = *j;
    }
  });
  if (!done) return std::unexpected(done.error());
  return stored;
}

}  // namespace rez::executor_jobs
