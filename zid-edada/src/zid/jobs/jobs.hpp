#pragma once
// The process's registry of knowledge-graph reindex jobs: records only (the
// build pipeline runs them and writes their progress here). A project never
// has two queued or running jobs; finished jobs stay while fewer than 32
// jobs are on record; at most 1024 are ever on record.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/result/result.hpp"

namespace rez::jobs {

enum class JobMode : std::uint8_t { Full, Incremental };
const json::Words<JobMode>& json_words(JobMode);
enum class JobStatus : std::uint8_t { Queued, Running, Done, Error };
const json::Words<JobStatus>& json_words(JobStatus);

struct ReindexRequest {
  JobMode mode = JobMode::Full;
  std::optional<std::vector<std::string>> sources;  // none: every source
  bool embed = true;
  std::string trigger = "manual";
  std::optional<bool> deep;
  // Set only by the repository watcher, never read from JSON.
  std::optional<std::vector<std::string>> changed_paths;
  static const json::Record<ReindexRequest>& json_record();
};

struct JobProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const JobProgress&) const = default;
  static const json::Record<JobProgress>& json_record();
};

struct JobCounts {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t chunks = 0;
  std::uint64_t embedded = 0;
  std::uint64_t deleted = 0;
  bool operator==(const JobCounts&) const = default;
  static const json::Record<JobCounts>& json_record();
};

struct Job {
  std::string id;
  std::string projectId;
  JobMode mode = JobMode::Full;
  std::optional<std::vector<std::string>> sources;
  JobStatus status = JobStatus::Queued;
  JobProgress progress;
  JobCounts counts;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::string trigger;
  // Kept from the request, never written out.
  bool embed = true;
  std::optional<bool> deep;
  std::optional<std::vector<std::string>> changed_paths;
  static const json::Record<Job>& json_record();
};

inline constexpr std::size_t kKeepFinishedBelow = 32;
inline constexpr std::size_t kMaxJobs = 1024;

class JobRegistry {
 public:
  JobRegistry() = default;
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  Result<Job> start_job(const std::string& project_id, const ReindexRequest& request);
  // A copy, and the job moves to the newest end of the order.
  std::optional<Job> get_job(const std::string& id);
  // The project's queued or running job.
  std::optional<Job> find_job(const std::string& project_id);
  // How many jobs of any project are queued or running.
  std::size_t active_count();
  // The project's jobs on record, least recently used first.
  std::vector<Job> list_jobs(const std::string& project_id);
  // Applies the change under the lock; dropped when the job is gone.
  void update_job(const std::string& id, const std::function<void(Job&)>& change);

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Job> jobs_;
  std::uint64_t counter_ = 0;
};

// "kgjob_" and the number, at least six digits.
std::string job_id(std::uint64_t n);

// The changes the build pipeline makes.
void set_phase(Job& j, std::string phase, std::uint64_t done, std::uint64_t total);
void mark_running(Job& j);
void add_counts(Job& j, std::uint64_t nodes, std::uint64_t edges, std::uint64_t chunks, std::uint64_t deleted);
void add_embedded(Job& j, std::uint64_t n);
void set_totals(Job& j, std::uint64_t nodes, std::uint64_t edges, std::uint64_t chunks);
void mark_done(Job& j);
void mark_error(Job& j, std::string text);

}  // namespace rez::jobs
