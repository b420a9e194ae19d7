#pragma once
// The store watcher: turns file-system notifications (inotify) under a
// projects root into store changes, with the rules of watch.hpp and the
// known-file registry deciding what really changed. The store's own writes
// are known to the registry and are not reported.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store/watch/watch.hpp"

namespace rez::store::store_watch {

struct Change {
  std::string project;  // the project id (its folder name)
  std::string rel;      // the path inside the project folder, "/"-separated
  watch::PathKind kind;
  watch::Observation observation;  // Changed or Removed
};

using Sink = std::function<void(const std::vector<Change>&)>;
using Note = std::function<void(const std::string&)>;
using Watching = std::function<void()>;

// REZ_STORE_WATCH "false", "off" or "0" turns the watcher off; unset: on.
bool enabled();

// What a run has done so far, read while it runs: the notifications read,
// the batches looked through, the changes handed on, the rescans a full
// notification queue called for, and the projects it watches.
struct Stats {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> looks{0};
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> rescans{0};
  std::atomic<bool> watching{false};  // inotify runs (false: off, or it could not start)
  std::atomic<bool> polling{false};   // the watches ran out: projects are looked through every 3 s
  std::vector<std::string> projects() const {
    std::lock_guard lock(m);
    return projects_;
  }
  void set_projects(std::vector<std::string> p) {
    std::lock_guard lock(m);
    projects_ = std::move(p);
  }

 private:
  mutable std::mutex m;
  std::vector<std::string> projects_;
};

// Watches every project folder (a folder with `rez.json`) of the root until
// stop() answers true (asked at least every 100 ms). Batches of changes go to
// sink; sentences for the log (the registry overflowing) go to note.
// watching is called once, when every folder there is watched: a change
// after it is seen (also when the watcher is off or could not start).
void run(const std::filesystem::path& root, const std::function<bool()>& stop, const Sink& sink,
         const Note& note = {}, const Watching& watching = {}, Stats* stats = nullptr);

}  // namespace rez::store::store_watch
