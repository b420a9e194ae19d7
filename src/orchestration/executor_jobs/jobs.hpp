#pragma once
// The executor host's job list: one row per node the hosted executor hub
// dispatched to this machine and this machine claimed, in one JSON file
// (executor-jobs.json in the configuration folder, or REZ_EXECUTOR_JOBS).
// It outlives a restart, so the recovery finds the jobs that were running.
// Every change holds the process's job-file lock from the read to the end
// of the whole-file write (temporary file, then rename); plain reads take no
// lock and see the last complete write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::executor_jobs {

// The watch state of a job.
struct JobFsm {
  bool blocked = false;
  std::optional<std::int64_t> idle_since;
  std::optional<std::int64_t> last_heartbeat_at;
  bool operator==(const JobFsm&) const = default;
  static const json::Record<JobFsm>& json_record();
};

struct Job {
  std::string workflow_id, node_id;
  std::string project_id;  // the local project the node runs in
  std::string agent_name;  // the seat that runs it
  std::int64_t claimed_at = 0;
  JobFsm fsm;
  bool reported = false;
  std::optional<std::string> history_ref;
  std::optional<std::string> start_sha;
  bool operator==(const Job&) const = default;
  static const json::Record<Job>& json_record();
};

// REZ_EXECUTOR_JOBS when it holds more than white space (used as it is),
// else executor-jobs.json in the configuration folder.
std::filesystem::path jobs_path();

// The list in a file; empty when it is missing, unreadable or does not read
// as a list of jobs. Never writes.
std::vector<Job> read(const std::filesystem::path& file);
// The list as written: pretty JSON, two-space indent.
std::string list_text(const std::vector<Job>& jobs);
// The whole list written (temporary file beside it, then rename); the
// error text ("serialize: …" or the file's).
Status write(const std::filesystem::path& file, const std::vector<Job>& jobs);

// ---- on jobs_path()

std::vector<Job> load();
// The first job of the pair; no lock.
std::optional<Job> find(std::string_view workflow_id, std::string_view node_id);
// Under the lock: the first job of the pair replaced in place, else the job
// appended.
Status upsert(const Job& job);
// Under the lock: every job of the pair dropped; the list is written even
// when nothing went.
Status remove(std::string_view workflow_id, std::string_view node_id);
// Under the lock: `reported` set on the first job of the pair.
Status mark_reported(std::string_view workflow_id, std::string_view node_id);
// Under the lock: the `fsm` of the first job of the pair replaced; the job
// as stored, none when there is no such job, or the write's error.
Result<std::optional<Job>> store_fsm(std::string_view workflow_id, std::string_view node_id, const JobFsm& fsm);

}  // namespace rez::executor_jobs
