#pragma once
// The data-sync state itself, for the loop's own threads and the tests:
// DataSync and its pieces (bells, checkpoint schedule, change journal, loop
// state), and the operations on a given state that mod.hpp's functions run
// on the process's one state.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.hpp"
#include "data_sync/mod/mod.hpp"
#include "store/handle/handle.hpp"
#include "sync/guard/scan.hpp"
#include "sync/integrate/journal.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/repo/provenance.hpp"
#include "sync/schedule/schedule.hpp"
#include "sync/targets/targets.hpp"

namespace rez::data_sync {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Now on the process's monotonic clock (clock::monotonic_ms), which the
// checkpoints' quiet time, the sync schedule and its back-off read: a
// test's ManualMonotonic moves them.
inline Instant monotonic_now() {
  return Instant(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(clock::monotonic_ms())));
}
using ChangeOrigin = sync::Provenance;

// A flag with a condition: ring sets it and wakes every waiter; wait
// returns once it is set or the time is up, and clears it.
class Bell {
 public:
  void ring();
  // Whether it was rung.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool rung_ = false;
};

// Projects with changes not yet checkpointed: the first and the last
// unrecorded change of each.
class CheckpointSchedule {
 public:
  CheckpointSchedule(std::chrono::milliseconds debounce, std::chrono::milliseconds max_defer)
      : debounce_(debounce), max_defer_(std::max(max_defer, debounce)) {}
  void note(const std::string& project, Instant now);
  // Quiet for the debounce, or first changed the maximum deferral ago; by name.
  std::vector<std::string> take_due(Instant now);
  std::vector<std::string> take_all();
  std::vector<std::string> pending() const;
  bool take_if_pending(const std::string& project);
  bool empty() const { return projects_.empty(); }
  std::chrono::milliseconds debounce() const { return debounce_; }
  std::chrono::milliseconds max_defer() const { return max_defer_; }

 private:
  std::chrono::milliseconds debounce_, max_defer_;
  std::map<std::string, std::pair<Instant, Instant>> projects_;
};

// Who last wrote each path (absolute, lexically normal), numbered. Safe
// for every thread: the paths are spread over shards by their hash, each
// under its own mutex, so writers of different files seldom wait for each
// other; the numbers come from one counter.
class ChangeJournal {
 public:
  static constexpr std::size_t kTrimAbove = 99'999;
  static constexpr std::size_t kShards = 16;
  // The new sequence number. Above kTrimAbove entries (a shard's share of
  // them) the older half of the shard goes first.
  std::uint64_t record(std::string_view path, ChangeOrigin origin);
  std::optional<ChangeOrigin> origin(std::string_view path) const;
  // Drops the entries under the folder numbered at most seq.
  void forget(const std::filesystem::path& folder, std::uint64_t seq);
  std::uint64_t sequence() const { return seq_.load(); }
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::mutex m;
    std::map<std::string, std::pair<std::uint64_t, ChangeOrigin>, std::less<>> entries;
  };
  Shard& shard_of(std::string_view path) const;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> seq_{0};
};

using PairKey = std::pair<std::string, std::string>;  // (target, project)

// What the sync loop keeps, under DataSync::loop_m.
struct LoopState {
  explicit LoopState(Instant now) : schedule(schedule::ScheduleTimes{}, now), next_full(now) {}
  schedule::Schedule schedule;
  std::vector<sync::targets::TargetConfig> targets;  // enabled only
  std::set<std::string> left_out;  // excluded or private on this machine
  std::vector<std::string> project_cache;
  std::optional<Instant> project_cache_at;
  std::map<PairKey, SyncStatus> statuses;
  std::map<std::string, std::vector<guard::GuardHit>> blocked;
  std::map<PairKey, std::string> in_flight;
  std::set<std::string> queued;
  std::map<std::string, Instant> last_look;
  struct Heads {
    Instant at;
    std::map<std::string, std::string> heads;
  };
  std::map<std::string, Heads> head_cache;
  Instant next_full;
  std::uint64_t applied_generation = 0;
  std::uint64_t epoch = 0;
  bool full_pass = false;
  bool initialised = false;
};

// Where a test makes a guarded step of the loop's threads fail as a fault
// inside it would: called with the step's name as the step begins
// ("checkpoint", "checkpoint pass", "loop turn", "turn", "notifier",
// "close sync"); what it throws travels as that fault. Unset outside tests.
using FaultHook = void (*)(std::string_view step);

struct DataSync {
  DataSync(std::filesystem::path root, std::chrono::milliseconds debounce, std::chrono::milliseconds max_defer);

  const std::filesystem::path root;
  std::atomic<bool> enabled{false};
  std::atomic<bool> checkpoint_on_steps{true};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> generation{1};
  // The last change-bus event the checkpoint thread has looked at.
  std::atomic<std::uint64_t> bus_cursor{0};
  // Checkpoints that a lock held off (the sync lock or git's index lock),
  // each tried again later.
  std::atomic<std::uint64_t> checkpoints_refused{0};
  std::function<Instant()> now = [] { return monotonic_now(); };
  std::atomic<FaultHook> fault_hook{nullptr};
  // Called between the passes of the two loops, outside a pass's own catch:
  // what it throws ends the loop's run, and the supervisor starts it again.
  std::atomic<FaultHook> loop_fault_hook{nullptr};

  ChangeJournal journal;
  mutable std::mutex schedule_m;
  CheckpointSchedule checkpoints;
  Bell checkpoint_bell;
  Bell loop_bell;
  std::mutex forced_m;
  std::vector<std::string> forced;
  std::mutex retry_m;
  std::vector<std::pair<Instant, std::string>> retries;
  mutable std::mutex status_m;
  std::map<std::string, ProjectSyncStatus> statuses;
  std::mutex counter_m;
  std::map<std::string, std::uint64_t> counters;
  mutable std::mutex loop_m;
  LoopState loop;
  // One checkpoint at a time per project within this process: a requested
  // checkpoint waits for the service's own one instead of finding the sync
  // lock held by it. The sync lock still tells other processes apart.
  std::mutex checkpoint_slots_m;
  std::map<std::string, std::shared_ptr<std::mutex>> checkpoint_slots;
  // The projects found to be data repositories, each with what its
  // .git/config was then (device, inode, size, change times): while the
  // file is unchanged git is not asked again.
  std::mutex data_repos_m;
  std::map<std::string, std::array<std::int64_t, 6>> data_repos;
};
using StatePtr = std::shared_ptr<DataSync>;

// Calls the fault hook, when one is set, with the step's name.
inline void fault_point(const DataSync& s, std::string_view step) {
  if (auto hook = s.fault_hook.load(std::memory_order_acquire)) hook(step);
}

// The process's state; null before start.
StatePtr instance();
// Fills the once-slot; false (and the given state unused) when it was filled.
bool install(StatePtr state);

// The writer of the running request or task.
ChangeOrigin current_origin();
// The journal's key of a path.
std::string journal_key(const std::filesystem::path& path);

// Who last wrote a path of the folder (project-relative), from the journal.
sync::runner::ProvenanceLookup journal_lookup(DataSync& s, const std::filesystem::path& folder);

// The operations of mod.hpp on a given state.
void record_write(DataSync& s, const std::filesystem::path& path);
void note_change(DataSync& s, const std::string& project);
void note_change_at(DataSync& s, const std::string& project, Instant now);
void request_checkpoint(DataSync& s, const std::string& project);
std::vector<std::string> pending_projects(DataSync& s);
ProjectSyncStatus status(DataSync& s, const std::string& project);
void set_state(DataSync& s, const std::string& project, const std::string& state, std::optional<std::string> detail);
Result<void, std::string> set_enabled(DataSync& s, bool on);
Result<CheckpointOutcome, std::string> checkpoint(DataSync& s, const std::string& project,
                                                  const std::string& reason);
Result<SyncAuthor, std::string> person_name(DataSync& s);
Result<void, std::string> ensure_repo(DataSync& s, const std::string& project);
void refresh_project(DataSync& s, const std::string& project);
InitReport init_all_repos(DataSync& s);
// Under loop_m: the projects taking part in sync, from a listing at most 5 s old.
std::vector<std::string> project_list(DataSync& s, LoopState& loop);

// The project store's folder lock and watcher, lent to an apply of
// incoming files (the apply's own writes are not recorded as the person's).
sync::integrate::StoreHooks store_hooks(const store::HandlePtr& handle);

// The outcome class of a failure kind (0 offline ... 8 local) and its code text.
std::uint8_t failure_class(sync::git::GitFailureKind kind);
std::string class_code(std::uint8_t cls);

}  // namespace rez::data_sync
