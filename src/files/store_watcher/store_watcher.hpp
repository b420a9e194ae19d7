#pragma once
// The store watcher of the running service: the thread rez-store-watch
// running the store's inotify watcher over the projects root, each batch of
// hand edits announced on the change bus, and its state for GET
// /api/store/watch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::store::store_watch {
struct Change;
}

namespace rez::store_watcher {

// Once per process; REZ_STORE_WATCH "false", "off" or "0" leaves it off.
void start(const std::filesystem::path& root);

struct WatchedProject {
  std::string id;
  std::string mode;  // "watching", "polling" once the system's watches ran out, or "asleep" when idle
  static const json::Record<WatchedProject>& json_record();
};

// GET /api/store/watch: `running` and `enabled` always; the rest while it runs.
struct WatchStatus {
  bool running = false;
  bool enabled = true;
  std::optional<std::string> root;
  std::optional<std::vector<WatchedProject>> projects;
  std::optional<std::uint64_t> beats, restarts, events, looks, changes, rescans, safetyScans, missed, restamps, slept;
  std::optional<std::int64_t> safetyScanSeconds, pollSeconds, idleSleepSeconds;
  static const json::Record<WatchStatus>& json_record();
};
WatchStatus status();

// The watched projects of the root among ids whose store has gone unused
// for idle_secs or more are put to sleep: their index and readers' caches
// are let go, until the next use wakes them. Answers how many fell asleep.
std::size_t put_idle_to_sleep(const std::filesystem::path& root, const std::vector<std::string>& ids,
                              std::int64_t idle_secs, std::int64_t now_ms);

// One change a batch of hand edits announces on the bus.
struct Announcement {
  std::optional<std::string> project;  // none for the project list
  std::string collection;
  std::optional<std::string> id, rid;
  std::vector<std::string> paths;
  std::string source;
  bool operator==(const Announcement&) const = default;
};
// What a batch announces, in the batch's order: one change per collection
// and item of a project (an item changed twice in the batch is told once,
// with both paths); more than 64 tasks of one project as one change of the
// whole collection; then the project list, when a project's document
// changed or a project came or went.
std::vector<Announcement> announcements(const std::vector<store::store_watch::Change>& batch);

// REZ_STORE_IDLE_SECS as a whole number (blanks trimmed, one leading +);
// 600 when unset, empty or not a number.
std::int64_t idle_sleep_seconds();

}  // namespace rez::store_watcher
