#pragma once
// The data-sync state of the service: one per process, made by the loop's
// start. It keeps who wrote which file (the change journal), which projects
// wait for a checkpoint, each project's checkpoint status, the state of the
// sync loop (targets, schedule, per-pair statuses, what the secret guard
// stopped) and the two bells that wake the checkpoint and loop threads.
// Every operation here does nothing, or answers its default, while the loop
// was never started in this process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::data_sync {

// One project's checkpoint status; JSON keys in field order, absent as null.
struct ProjectSyncStatus {
  std::optional<std::string> lastCheckpointAt;
  std::optional<std::string> lastCommit;
  std::string state = "idle";  // "idle", "waiting", "syncing", "error"
  std::optional<std::string> error;
  std::optional<std::string> lastSyncAt;
  std::optional<std::string> lastSync;
};
json::Value to_json(const ProjectSyncStatus& s);

// Who this machine's sync commits as.
struct SyncAuthor {
  std::string device;
  std::string person;
};

// The last turn of one (target, project) pair; JSON keys in field order.
struct SyncStatus {
  std::string target;
  std::string project;
  std::string at;  // RFC 3339 UTC, the turn's end
  std::string state;
  std::string message;
  std::optional<std::string> code;
  bool pushed = false;
};
json::Value to_json(const SyncStatus& s);
SyncStatus sync_status(std::string target, std::string project, std::string at, std::string state,
                       std::string message, std::optional<std::string> code, bool pushed);

// A count of milliseconds from the environment: decimal digits with an
// optional leading "+"; none when unset, empty, signed "-", not digits or
// too large for 64 bits.
std::optional<std::chrono::milliseconds> env_millis(const char* name);
// The sorted names of a folder's entries; empty when it cannot be read.
std::vector<std::string> read_dir_sorted(const std::filesystem::path& folder);

bool started();
// The projects root; empty while not started.
std::filesystem::path root();
bool enabled();
// Writes "sync.enabled" ("1" or "0") to the root store, then switches; off
// drops every waiting checkpoint. A failing write changes nothing.
Result<void, std::string> set_enabled(bool on);
// The sync configuration changed (targets, schedule, selection): the loop
// reloads it on its next turn.
void bump_generation();
std::uint64_t generation();

// The store-write hook: who wrote this path (the current actor).
void record_write(const std::filesystem::path& path);
// Raised on a thread while the sync itself writes the project's files, so
// that those writes are not taken for the person's.
class SuppressWrites {
 public:
  SuppressWrites();
  ~SuppressWrites();
  SuppressWrites(const SuppressWrites&) = delete;
  SuppressWrites& operator=(const SuppressWrites&) = delete;

 private:
  bool prev_;
};

// A change of a project (one with rez.json): it waits for a checkpoint.
void note_change(const std::string& project);
// A checkpoint of the project at the checkpoint thread's next pass.
void request_checkpoint(const std::string& project);
// request_checkpoint for every waiting project.
void flush_pending();
// The projects with changes not yet checkpointed, sorted.
std::vector<std::string> pending_projects();
ProjectSyncStatus status(const std::string& project);
// "waiting" without a detail keeps the earlier error.
void set_state(const std::string& project, const std::string& state, std::optional<std::string> detail);
void ring_checkpoint_bell();
void ring_loop_bell();

struct CheckpointCommitInfo {
  std::string id;
  std::string actor;  // "person" or "agent:<name>"
  std::optional<std::string> run;
  std::optional<std::string> work_order;
  std::string subject;
  std::uint64_t files = 0;
};
struct CheckpointOutcome {
  bool busy = false;  // the project's sync lock was held
  std::vector<CheckpointCommitInfo> commits;
  // Why nothing was committed: "Clean", or the repository state the engine
  // stepped back from.
  std::optional<std::string> skipped;
  std::vector<std::string> nested;  // nested repositories left out of history
};
// Commits the project's changes, one commit per writer, under its sync lock
// (given up after 50 ms: busy). The reason goes into the commits.
Result<CheckpointOutcome, std::string> checkpoint(const std::string& project, const std::string& reason);
Result<SyncAuthor, std::string> person_name();
// The same for the store of a projects root: its device id and the person
// ("sync.person" when set, else the user's name).
Result<SyncAuthor> person_name_at(const std::filesystem::path& root);
std::filesystem::path merge_driver_path();
bool merge_driver_found();
// The project folder made a data repository when it is not one yet.
Result<void, std::string> ensure_repo(const std::string& project);
struct InitReport {
  std::size_t projects = 0;
  std::size_t initialized = 0;  // made data repositories by this call
  std::vector<std::pair<std::string, std::string>> skipped;  // (project, "NotV2" | "ForeignRepo" | "GitFile")
  std::vector<std::pair<std::string, std::string>> failed;   // (project, error)
};
// ensure_repo for every project folder of the root, four at a time.
InitReport init_all_repos();
// Whether the project has local work that each configured target lacks.
void refresh_project(const std::string& project);

// A copy of the loop state, taken under its lock.
struct LoopView {
  struct Running {
    std::string target, project, why;
  };
  std::vector<std::string> targets;  // enabled targets, configuration order
  std::vector<SyncStatus> statuses;
  std::vector<Running> running;
  std::vector<std::pair<std::string, json::Value>> blocked;  // project, guard findings; by name
  std::vector<std::string> backing_off;
  std::vector<std::pair<std::string, std::string>> local_work;  // (target, project)
  std::vector<std::string> projects;                            // taking part in sync
};
LoopView loop_view();
std::optional<SyncStatus> pair_status(const std::string& target, const std::string& project);
void clear_blocked(const std::string& project);

}  // namespace rez::data_sync

namespace rez::data_sync::bundles {
// The bundle work after a full pass of the loop (at start-up, on the
// schedule, on Sync now): the work given to set_full_pass, else nothing.
void full_pass();
// Gives the loop its bundle work; the service sets it once, before start.
void set_full_pass(void (*work)());
}  // namespace rez::data_sync::bundles
