/*
 * Runs one background thread that watches the store under a root directory, and reports on its
 * state. Each batch of changes goes through take_in, which revalidates the touched projects first
 * and then publishes one bus message per change. The thread and status() meet in a Shared block
 * holding the root, the counters and the running flag. The first start() creates that block, and
 * status() reports not running until then.
 */
#include "storedb/store_watcher/store_watcher.hpp"

#include <atomic>
#include <set>
#include <memory>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "service/bus/bus.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime_threads/threads.hpp"
#include "store/handle/handle.hpp"
#include "store/watch/store_watch.hpp"

namespace rez::store_watcher {

namespace fs = std::filesystem;
namespace sw = store::store_watch;

namespace {

// Owned by shared_ptr because the thread's lambdas keep a copy; sw::run also holds a raw pointer
// to stats, which stays valid for that reason.
struct Shared {
  fs::path root;
  sw::Stats stats;
  std::atomic<bool> running{false};
};

// Guards the g_shared pointer, not the fields behind it.
std::mutex g_lock;
std::shared_ptr<Shared> g_shared;

// The bus's name for what changed: a task, a record, else the project's files.
std::string entity_of(const sw::Change& c) {
  using K = store::watch::PathKind::Kind;
  switch (c.kind.kind) {
    case K::Task: return "tasks";
    case K::Record: return "records";
    default: return "files";
  }
}

// Each project of the batch read again by the store's readers (so what a
// hand edit wrote is what the next reader sees), then every change announced.
void take_in(const fs::path& root, const std::vector<sw::Change>& batch) {
  // A set, so three changes in two projects cost two revalidations but still give three messages.
  std::set<std::string> projects;
  for (const auto& c : batch) projects.insert(c.project);
  // A project that cannot be opened is skipped here, yet its changes are still announced below.
  for (const auto& p : projects)
    if (auto h = store::projects::open_project_at(root, p); h && *h) store::revalidate_all(***h);
  for (const auto& c : batch) {
    std::optional<std::string> id;
    // The second part wins when both are filled: a="x", b="y" sends "y", a="x" alone sends "x",
    // and an empty a sends no id.
    if (!c.kind.a.empty()) id = c.kind.b.empty() ? c.kind.a : c.kind.b;
    bus::publish(c.project, entity_of(c), id, std::nullopt, {c.rel}, "watcher");
  }
}

}  // namespace

void start(const fs::path& root) {
  std::lock_guard lock(g_lock);
  // g_shared stays set after the thread ends, so a later call does nothing, even with another
  // root.
  if (g_shared) return;
  g_shared = std::make_shared<Shared>();
  g_shared->root = root;
  auto shared = g_shared;
  runtime_threads::start_thread("rez-store-watch", [shared] {
    shared->running = sw::enabled();
    sw::run(
        shared->root, [] { return runtime::global().stop_signal().is_set(); },
        [shared](const std::vector<sw::Change>& batch) { take_in(shared->root, batch); },
        [](const std::string& line) { std::fprintf(stderr, "[store-watch] %s\n", line.c_str()); }, {},
        &shared->stats);
    shared->running = false;
  });
}

// Surrounding blanks and one leading plus are accepted, so " +45 " gives 45. An unset or malformed
// value, such as "-5" or "10s", gives 600, while "0" stays 0.
std::int64_t idle_sleep_seconds() {
  auto v = env::text("REZ_STORE_IDLE_SECS");
  if (!v) return 600;
  std::string_view t = text::trim(*v);
  if (t.starts_with('+')) t.remove_prefix(1);
  // Eighteen digits fit in 64 bits, so the conversion below cannot overflow and throw.
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) return 600;
  return std::stoll(std::string(t));
}

const json::Record<WatchedProject>& WatchedProject::json_record() {
  static const auto r = json::record<WatchedProject>("WatchedProject", json::field("id", &WatchedProject::id),
                                                     json::field("mode", &WatchedProject::mode));
  return r;
}

const json::Record<WatchStatus>& WatchStatus::json_record() {
  using W = WatchStatus;
  // Only running and enabled are written unconditionally, so a stopped watcher still answers both.
  static const auto r = json::record<W>(
      "StoreWatchStatus", json::field("running", &W::running), json::field("enabled", &W::enabled),
      json::field("root", &W::root).skip_if_empty(), json::field("projects", &W::projects).skip_if_empty(), json::field("beats", &W::beats).skip_if_empty(),
      json::field("restarts", &W::restarts).skip_if_empty(), json::field("events", &W::events).skip_if_empty(), json::field("looks", &W::looks).skip_if_empty(),
      json::field("changes", &W::changes).skip_if_empty(), json::field("rescans", &W::rescans).skip_if_empty(),
      json::field("safetyScans", &W::safetyScans).skip_if_empty(), json::field("missed", &W::missed).skip_if_empty(),
      json::field("restamps", &W::restamps).skip_if_empty(), json::field("slept", &W::slept).skip_if_empty(),
      json::field("safetyScanSeconds", &W::safetyScanSeconds).skip_if_empty(), json::field("pollSeconds", &W::pollSeconds).skip_if_empty(),
      json::field("idleSleepSeconds", &W::idleSleepSeconds).skip_if_empty());
  return r;
}

WatchStatus status() {
  WatchStatus s;
  s.enabled = sw::enabled();
  // The pointer is copied under the lock and read after it is released, so building the report
  // does not hold up start().
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(g_lock);
    shared = g_shared;
  }
  // The running flag goes up before sw::run is entered, so stats.watching is needed too before the
  // counters are reported.
  if (!shared || !shared->running || !shared->stats.watching) return s;
  s.running = true;
  s.root = shared->root.string();
  std::vector<WatchedProject> projects;
  for (auto& id : shared->stats.projects()) projects.push_back(WatchedProject{id, "watching"});
  std::sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  s.projects = std::move(projects);
  s.beats = 0;
  s.restarts = 0;
  s.events = shared->stats.events.load();
  s.looks = shared->stats.looks.load();
  s.changes = shared->stats.changes.load();
  s.rescans = shared->stats.rescans.load();
  s.safetyScans = 0;
  s.missed = 0;
  s.restamps = 0;
  s.slept = 0;
  s.safetyScanSeconds = 60;
  s.pollSeconds = 3;
  s.idleSleepSeconds = idle_sleep_seconds();
  return s;
}

}  // namespace rez::store_watcher
