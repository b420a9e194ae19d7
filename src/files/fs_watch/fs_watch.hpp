#pragma once
// The polling file watcher: notices the changes other programs make to the
// project files (an agent editing a record file, a git pull) by scanning
// the projects folder at short intervals, and publishes them on the change
// bus with the source "watcher". It scans only while somebody other than
// the service's own loops listens to the bus, and never while the projects
// live in Postgres.
//
// Rhythm: idle, the loop wakes every 2 s and scans nothing; the first wake
// that finds a listener runs a pass at once; while the listener stays, a
// pass follows every five naps of 0.5 s (2.5 s of sleep) plus the pass's
// own time; the first wake without a listener drops back to 2 s naps.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace rez::bus {
class ChangeBus;
}
namespace rez::runtime {
class Event;
}

namespace rez::fs_watch {

// What a pass saw of one file.
struct Seen {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Seen&) const = default;
};

// What the last pass saw, by "<project>/<path in the project>", and the
// number of passes made from it. A fresh snapshot (counter 0) has nothing
// to compare with: its pass records what is there and publishes nothing.
struct Snapshot {
  std::map<std::string, Seen> files;
  std::uint64_t counter = 0;
};

// At most this many files are looked at in one pass; the rest wait for a
// later one.
inline constexpr std::size_t kMostFilesPerPass = 100'000;

// One pass over the projects under root: every folder directly under it
// that holds project.json or rez.json, its files walked without following
// links, .git and node_modules left out. Each project with files created,
// changed (size or modification time) or removed since the snapshot gets
// one notice: entity "files", its fields the changed paths within the
// project (byte order), source "watcher". Returns the new snapshot.
// Blocking: run it on the blocking pool.
Snapshot scan_pass(const std::filesystem::path& root, Snapshot snapshot, bus::ChangeBus& bus);

// The loop's timings.
struct Rhythm {
  std::chrono::milliseconds idle_nap{2000};
  std::chrono::milliseconds busy_nap{500};
  std::chrono::milliseconds pass_every{2500};
};

// What one loop works on; start() fills it with the process's own.
struct Watch {
  std::filesystem::path root;
  bus::ChangeBus* bus = nullptr;
  // True when the projects live in Postgres (the shared pool is set).
  std::function<bool()> db_present;
  std::function<Snapshot(const std::filesystem::path&, Snapshot, bus::ChangeBus&)> pass = &scan_pass;
  Rhythm rhythm;
  // The loop ends at the first wake after this is set; none: the runtime's
  // stop signal.
  std::shared_ptr<runtime::Event> stop;
};

// Starts a loop on the runtime; it runs each pass as a job on the blocking
// pool and waits for it. A pass that throws loses the snapshot: the next
// pass starts from an empty one.
void spawn_loop(Watch watch);

// The process's watcher over the projects root: the first call starts it
// (true), every later call does nothing (false) and its root is dropped.
bool start(std::filesystem::path root);

}  // namespace rez::fs_watch
