#pragma once
// The store watcher: turns file-system notifications (inotify) under a
// projects root into store changes, with the rules of watch.hpp and the
// known-file registry deciding what really changed. The store's own writes
// are known to the registry and are not reported.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/watch/watch.hpp"

namespace rez::store::store_watch {

struct Change {
  std::string project;  // the project id (its folder name)
  std::string rel;      // the path inside the project folder, "/"-separated
  watch::PathKind kind;
  watch::Observation observation;  // Changed or Removed
  // What made the change: "watcher" for a hand edit, "git" when the same
  // batch also changed the project's .git folder (a checkout, a pull).
  std::string source = "watcher";
  // The stamp line (hlc) the store knew the file by before this change:
  // a hand edit leaves it as it was, a writer that stamps its own changes
  // (a sync import) brings another.
  std::optional<std::string> previous_hlc;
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
  std::atomic<std::uint64_t> beats{0};     // turns of the loop
  std::atomic<std::uint64_t> restarts{0};  // runs started again after an unexpected failure
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> looks{0};
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> rescans{0};
  std::atomic<std::uint64_t> safety_scans{0};  // comparisons of a project with its files
  std::atomic<std::uint64_t> missed{0};        // changes those found that inotify had not told
  std::atomic<bool> watching{false};  // inotify runs (false: off, or it could not start)
  std::atomic<bool> polling{false};   // some project is looked through every 3 s: the watches ran out
  std::vector<std::string> projects() const {
    std::lock_guard lock(m);
    return projects_;
  }
  // The watched projects among them that are looked through every 3 s.
  std::vector<std::string> polling_projects() const {
    std::lock_guard lock(m);
    return polling_;
  }
  void set_projects(std::vector<std::string> p, std::vector<std::string> polling = {}) {
    std::lock_guard lock(m);
    projects_ = std::move(p);
    polling_ = std::move(polling);
  }

 private:
  mutable std::mutex m;
  std::vector<std::string> projects_;
  std::vector<std::string> polling_;
};

// How often each project is compared with its files: to catch what inotify
// did not tell, and in place of it once the system's watches ran out.
struct Options {
  std::chrono::milliseconds safety_scan_every{60'000};
  std::chrono::milliseconds poll_every{3'000};
  // A folder used as a project, or arriving at the root, before it holds
  // `rez.json` is looked at again this often, so many times, then given up
  // until its next use.
  std::chrono::milliseconds arm_retry_every{250};
  int arm_tries{60};
};

// The store's use of a project of root: the watcher running over that root
// (if any) arms it, once its folder holds `rez.json`. Sent at most once per
// 500 ms per open store: last_open_ms is the store's time of its last note,
// swapped so that of concurrent users one sends. Answers whether it sent.
bool note_open(const std::filesystem::path& root, const std::string& project_id,
               std::atomic<std::int64_t>& last_open_ms);
// The store let the project's open store go: the watcher over root (if any)
// lets the project go too, until its next use.
void forget(const std::filesystem::path& root, const std::string& project_id);

// Watches every project folder (a folder with `rez.json`) of the root until
// stop() answers true (asked at least every 100 ms). A folder arriving at the
// root, or a project used (note_open), without `rez.json` yet is looked at
// again every 250 ms, 60 times, and then left until its next use. Each project gathers its
// own batch, handed on 60 ms after its latest change and never later than
// 250 ms after its first. A project folder that goes away (or loses its
// `rez.json`) is let go 400 ms after the last word of it, with a Removed
// change of its `rez.json`. When the system's watches run out, the project
// that could not get one is looked through every 3 s instead; the others
// stay watched. Batches of changes go to sink; sentences for the log go to
// note.
// watching is called once, when every folder there is watched: a change
// after it is seen (also when the watcher is off or could not start).
// A change is handed on once the file looks whole: a task or record file
// that is empty or whose front matter (or JSON) is not closed yet is looked
// at again 300 ms later, and then taken as it is.
void run(const std::filesystem::path& root, const std::function<bool()>& stop, const Sink& sink,
         const Note& note = {}, const Watching& watching = {}, Stats* stats = nullptr,
         const Options& options = {});

// run, started again after an unexpected failure (a sink that throws, say)
// with the restart counted and told to note, after a pause of 100 ms per
// restart so far (at most 2 s); the changes of the failed batch are looked
// at again. Returns when run returns.
void supervise(const std::filesystem::path& root, const std::function<bool()>& stop, const Sink& sink,
               const Note& note = {}, const Watching& watching = {}, Stats* stats = nullptr,
               const Options& options = {});

// A store file that is being written: empty, or its front matter (or, for a
// .json file, its JSON) not closed yet.
bool looks_half_written(std::string_view file_name, std::string_view content);

}  // namespace rez::store::store_watch
