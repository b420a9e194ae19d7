#pragma once
// What starts a project's reindex jobs besides a person's request: the
// project's creation, import or first open (a full job of every source);
// the document-revision poller (an incremental job of named sources); a
// change of the project's place in the project tree (a full job 3 s later,
// coalesced); and the watched repository's reconcile thread (an incremental
// job of the repository sources every 10 minutes). None waits for its job
// or tells its caller of a failure: a job that cannot start is a warning in
// the log (component "kg") and is forgotten.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "zid/jobs/jobs.hpp"

namespace rez::triggers {

namespace fs = std::filesystem;

// Runs a job that a trigger started, off the caller's thread. The reindex
// pipeline installs it; until then started jobs wait in the job table.
using JobRunner = std::function<void(const fs::path& root, const jobs::Job& job)>;
void set_job_runner(JobRunner runner);

// The sources a repository change can touch, in run order.
const std::vector<std::string>& repository_sources();

// A full job of every source with the caller's trigger ("create", "import",
// "github", "boot"), when the workspace's autoIndex is on.
void auto_index(const fs::path& root, const std::string& project_id, std::string_view trigger);
// The projects a plan conversion (or any other maker of several projects)
// made: a "create" job for each.
void auto_index_created(const fs::path& root, const std::vector<std::string>& project_ids);
// The first open of a project's graph in this process: a "boot" job when
// the graph was never built (its store holds nothing), at most once per
// project per process; whether a job was asked for.
bool boot_index(const fs::path& root, const std::string& project_id, bool never_indexed);
// An incremental job of the given sources (every source when none).
void rev_reindex(const fs::path& root, const std::string& project_id,
                 std::optional<std::vector<std::string>> sources, std::string_view trigger);
// Whether a runner is installed to run the jobs the triggers start.
bool has_job_runner();
// An incremental job of the given sources (every source when none) with the
// trigger, handed to the runner: the started job, or the table's sentence
// when it declines (a job of the project already queued or running).
Result<jobs::Job> start_incremental(const fs::path& root, const std::string& project_id,
                                    std::optional<std::vector<std::string>> sources, std::string_view trigger);
// A full job with the trigger "scope" after the deferred wait; a second
// request while one waits joins it.
void scope_reindex(const fs::path& root, const std::string& project_id);
// The projects whose place in the project tree changed: each cached graph
// drops its in-memory graph, and each project with a graph (cached, or
// built on disk) gets its deferred scope job.
void tree_changed(const fs::path& root, const std::vector<std::string>& project_ids);
// An incremental job of the repository sources with the trigger; while a
// job of the project is queued or running, that job, with one follow-up
// asked for when it ends (however many requests come meanwhile); else the
// table's sentence.
Result<jobs::Job> start_unless_running(const fs::path& root, const std::string& project_id,
                                       std::optional<std::vector<std::string>> changed_paths,
                                       std::string_view trigger);

// The waits of the deferred scope job and of the reconcile thread; tests
// shorten them.
struct Timing {
  std::chrono::milliseconds scope_wait{3000};
  std::chrono::milliseconds scope_retry{500};
  std::chrono::milliseconds scope_give_up{1200000};
  std::chrono::milliseconds reconcile_step{5000};
  unsigned reconcile_steps = 120;
};
void set_timing(const Timing& t);
Timing timing();

// The body of the thread "rez-kg-reconcile": every reconcile_steps steps a
// "watch" job of the repository sources; returns within one step of the
// stop flag being set.
void reconcile_loop(const fs::path& root, const std::string& project_id, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace rez::triggers
