#pragma once
// Machine jobs: the long actions on an app run on this machine (a deploy, a
// backup, the runtime's own update), each on a thread of its own, kept in
// one process-wide registry that the routes read. At most one job per app
// runs at a time and none while the runtime updates; jobs live in memory
// only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/roror/roror.hpp"

namespace rez::machine_jobs {

inline constexpr std::size_t kMaxJobs = 128;
inline constexpr std::size_t kMaxLines = 400;
// The app of the runtime's own update.
inline constexpr std::string_view kRororApp = "(roror)";

struct MachineJob {
  std::string id;
  std::string kind;  // deploy, backup or update
  std::string project_id;
  std::string target_id;
  std::string app;
  std::string status = "running";  // then done or failed
  std::string started_at;
  std::optional<std::string> finished_at;
  std::vector<std::string> lines;
  std::optional<json::Value> result;
  std::optional<std::string> error;
};

// The job's JSON form: id, kind, projectId, targetId, app, status,
// startedAt, finishedAt (when set), lines, result (when set), error (when
// set).
json::Value job_value(const MachineJob& job);

// Held by a job's thread: releasing it frees the app and fails a job its
// thread left running ("the job stopped without an answer"). Released when
// dropped, on every way out of the thread.
class JobGuard {
 public:
  JobGuard(std::string project_id, std::string target_id, std::string id, std::string app);
  JobGuard(JobGuard&& o) noexcept;
  JobGuard& operator=(JobGuard&&) = delete;
  JobGuard(const JobGuard&) = delete;
  ~JobGuard();
  const std::string& id() const { return id_; }

 private:
  std::string project_id_, target_id_, id_, app_;
  bool held_ = true;
};

// Where the runtime's progress lines of one job go; a line is kept only
// while the target's current job is still this one.
roror::ProgressSink sink_for(std::string project_id, std::string target_id, std::string id);
void push_line(std::string_view project_id, std::string_view target_id, std::string_view id, std::string line);

// The work a started job's thread does, given the job as it started and its
// guard (which it owns until it ends).
using Work = std::function<void(const MachineJob& job, JobGuard guard)>;

// Starts a job of the kind for the app: the new job, or the refusal ("a
// deploy of shop is running already", "roror is being updated: wait for
// it", "a backup of shop is running: update roror when it is done", "could
// not start the job: …").
Result<MachineJob> start(std::string kind, std::string project_id, std::string target_id, std::string app, Work work);

// The outcome a job's thread ends with: the runtime's answer (its strings
// with the home folder written "~"), or the failure text (known secret
// values masked). A job a newer one replaced is left as it is.
void finish(const MachineJob& job, const Result<json::Value>& outcome);

std::optional<MachineJob> get(std::string_view project_id, std::string_view target_id);
// A copy of every target's newest job, in no meaningful order.
std::vector<MachineJob> all();
bool is_busy(std::string_view app);

// Every string of the value with the user's home folder (USERPROFILE, else
// HOME) written "~"; the value as it is when no home folder is known.
json::Value tilde_home(json::Value v);

// The registry's clock and thread starter, put back to the real ones by
// an empty argument (tests).
void set_clock_for_tests(std::function<std::string()> now);
void set_thread_starter_for_tests(std::function<void(std::string name, std::function<void()> body)> starter);
// Empties the registry (tests).
void clear_for_tests();

}  // namespace rez::machine_jobs
