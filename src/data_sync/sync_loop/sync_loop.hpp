#pragma once
// The data-sync loop: the checkpoint loop ("data-sync") that commits each
// changed project after its quiet time, and the sync loop ("data-sync-loop")
// that exchanges the projects with the configured targets, one (target,
// project) turn at a time, both supervised loops of the runtime whose passes
// run on the blocking pool; requests from the routes and from the targets'
// notifiers; the close checkpoints and the close sync at stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "store/db/db.hpp"
#include "sync/schedule/schedule.hpp"
#include "sync/targets/targets.hpp"

namespace rez::bus {
struct ChangeNotice;
}

namespace rez::data_sync {

// Makes the data-sync state, installs the store-write hook and starts both
// loops, once per process. The debounce and the longest deferral come
// from REZ_SYNC_DEBOUNCE_MS (30 s) and REZ_SYNC_MAX_DEFER_MS (300 s).
void start(const std::filesystem::path& root);
// With sync on: checkpoints what waits ("close"), runs a last sync on
// the blocking pool until the limit (at least 1 s), then ends both loops.
void stop(std::chrono::milliseconds limit);

struct SyncRequest {
  enum class Kind { StartUp, Focus, SyncNow, Close, Moved };
  Kind kind = Kind::SyncNow;
  std::chrono::milliseconds away{0};   // Focus: how long the window was away
  std::optional<std::string> project;  // SyncNow: one project, else all; Moved: the project
  std::string target;                  // Moved: the target id
};
// Hands the request to the sync schedule and wakes the loop.
void request_sync(const SyncRequest& request);

// Outcome classes of a turn: 0 to 8 the failure kinds (offline, auth,
// stale-ref, rate-limit, server, timeout, git-missing, git-too-old, local),
// 9 done, 10 busy, 12 blocked.
inline constexpr std::uint8_t kDone = 9, kBusy = 10, kBlocked = 12, kLocal = 8;
// One turn of one pair on the calling thread; its status is then
// pair_status(target, project). A target that is not configured gives
// kLocal and records nothing.
std::uint8_t sync_turn(const std::string& target, const std::string& project, std::string_view trigger,
                       bool check_remote);
// Makes the loop's targets this list (enabled ones) when they differ.
void use_targets(const std::vector<sync::targets::TargetConfig>& targets);

// The target-level pass: every project the target holds that this machine
// neither has nor was offered before is brought in; the names brought.
// With the throttle, a pass within 30 s of the last one does nothing.
std::vector<std::string> bring_in_new(const std::string& target, bool throttle);
// One project brought in from the target; its head, or the sentence.
Result<std::string, std::string> bring_in(const std::string& target, const std::string& project);

// A change the checkpoint thread counts: a project's, not made by the
// sync, of none of the collections git, tabs, sync, hooks, sessions,
// worktrees, quarantine.
bool is_data_change(const bus::ChangeNotice& event);

// "sync.schedule", or the defaults when missing or unreadable.
schedule::ScheduleConfig read_schedule_config(store::store_db::StoreDb& db);
// The schedule's times for a configuration (REZ_SYNC_INTERVAL_MS,
// REZ_SYNC_COALESCE_MS and REZ_SYNC_LOOK_MS replace their defaults).
schedule::ScheduleTimes schedule_timings(const schedule::ScheduleConfig& config);

}  // namespace rez::data_sync
