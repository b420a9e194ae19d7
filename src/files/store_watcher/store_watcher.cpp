#include "files/store_watcher/store_watcher.hpp"

#include <atomic>
#include <charconv>
#include <climits>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <memory>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "service/bus/bus.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime_threads/threads.hpp"
#include "store/handle/handle.hpp"
#include "store/watch/store_watch.hpp"
#include "v2/collections/collections.hpp"
#include "v2/layout/parts.hpp"
#include "v2/order/order.hpp"
#include "v2/tasks/tasks.hpp"

namespace rez::store_watcher {

namespace fs = std::filesystem;
namespace sw = store::store_watch;

namespace {

using Clock = std::chrono::steady_clock;
// A hand-edited task gets a fresh stamp this long after its last write.
constexpr auto kRestampAfter = std::chrono::milliseconds(1500);

// Idle projects are looked for this often.
constexpr auto kIdleCheckEvery = std::chrono::seconds(30);

struct Shared {
  fs::path root;
  sw::Stats stats;
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> restamps{0};
  std::atomic<std::uint64_t> slept{0};
  std::mutex due_lock;
  // (project, task id) → when, and the stamp the store knew before the
  // first of the writes waiting.
  struct Due {
    Clock::time_point when;
    std::optional<std::string> known_hlc;
  };
  std::map<std::pair<std::string, std::string>, Due> due;
  // (project, path in it) → when, for hand-edited record files and item
  // files (PRD sections, scope cards, questions, comments, attachments,
  // hand-offs, file and folder entries): each kind and item id.
  struct ItemDue {
    Clock::time_point when;
    store::watch::PathKind kind;
  };
  std::map<std::pair<std::string, std::string>, ItemDue> item_due;
};

std::mutex g_lock;
std::shared_ptr<Shared> g_shared;

// What a changed path announces on the bus: the collection and, for an
// item file, its id (a record: its collection and id); none for a file no
// reader shows (recipe.json). A project's own document also changes the
// project list.
struct Announced {
  std::string collection;
  std::optional<std::string> id, rid;
  bool project_list = false;
};
std::optional<Announced> announced(const sw::Change& c) {
  using K = store::watch::PathKind::Kind;
  const std::string& a = c.kind.a;
  switch (c.kind.kind) {
    case K::Task: return Announced{"tasks", a, std::nullopt};
    case K::Record: return Announced{"records", a, c.kind.b};
    case K::Prd: return Announced{"prd", a, std::nullopt};
    case K::Scope: return Announced{"scope", a, std::nullopt};
    case K::Brainstorm: return Announced{"brainstorm", a, std::nullopt};
    case K::Comment: return Announced{"comments", a, std::nullopt};
    case K::AttachmentFile: return Announced{"attachments", a, std::nullopt};
    case K::HandoffFile: return Announced{"handoffs", a, std::nullopt};
    case K::FileEntry:
    case K::FolderEntry: return Announced{"files", a, std::nullopt};
    case K::Document: return Announced{a, std::nullopt, std::nullopt};  // prd, scope or brainstorm
    case K::RootDocument:
      if (a == "rez" || a == "project") return Announced{"project", std::nullopt, std::nullopt, true};
      if (a == "state" || a == "checks") return Announced{"state", std::nullopt, std::nullopt};
      if (a == "outline") return Announced{"outline", std::nullopt, std::nullopt};
      if (a == "recipe") return std::nullopt;
      return Announced{"tasks", std::nullopt, std::nullopt};
    case K::Text: return Announced{"project", std::nullopt, std::nullopt};
    case K::Artifact:
    case K::Canvas: return Announced{"artifacts", std::nullopt, std::nullopt};
    case K::Podcast: return Announced{"podcasts", std::nullopt, std::nullopt};
    case K::Asset: return Announced{"files", std::nullopt, std::nullopt};
    case K::Changelog:
    case K::Log: return Announced{"changelog", std::nullopt, std::nullopt};
    case K::ConflictNote: return Announced{"sync", std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

// The stamp of a task as the store last read it, without reading the file
// again (none when the store has not seen it).
std::optional<std::string> known_stamp(const fs::path& root, const std::string& project, const std::string& id) {
  auto h = store::projects::open_project_at(root, project);
  if (!h || !*h) return std::nullopt;
  auto tasks = v2_tasks::store_of(***h);
  if (!tasks) return std::nullopt;
  return v2_tasks::known_hlc(*tasks, id);
}

// A hand-edited task whose time has come gets a fresh stamp, unless it
// changed again meanwhile: the store's write happens only while the file is
// still exactly the one read here, else the new edit is taken as a change.
void restamp(Shared& shared, const std::string& project, const std::string& id,
             const std::optional<std::string>& known_hlc) {
  auto h = store::projects::open_project_at(shared.root, project);
  if (!h || !*h) return;
  auto tasks = v2_tasks::store_of(***h);
  if (!tasks) return;
  auto stamp = v2_tasks::file_stamp(*tasks, id);
  if (!stamp) return;
  std::ifstream in(v2_tasks::task_path(*tasks, id), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  v2_tasks::ChangedTaskFile f{id, ss.str(), *stamp, std::nullopt};
  // A hand edit leaves the stamp line as the store knew it; a writer that
  // put a stamp of its own (a sync import brings the other machine's) has
  // stamped the task already and is left alone.
  f.previous_hlc = known_hlc;
  auto report = v2_tasks::revalidate(*tasks, {f}, {}, [](const fs::path&) { return true; });
  if (report) shared.restamps += report->restamped.size();
}

// A hand-edited item or record file gets a fresh stamp (and update time)
// through its part or its collection, which writes only while the file is
// still the one it last read.
// Answers whether it wrote.
bool restamp_item(Shared& shared, const std::string& project, const store::watch::PathKind& kind) {
  using K = store::watch::PathKind::Kind;
  namespace vp = v2_project;
  namespace it = item_file;
  auto h = store::projects::open_project_at(shared.root, project);
  if (!h || !*h) return false;
  store::StoreHandle& handle = ***h;
  const std::string& id = kind.a;
  Result<bool, std::string> done = false;
  switch (kind.kind) {
    case K::Prd: done = vp::restamp_item<it::PrdSection>(handle, id); break;
    case K::Scope: done = vp::restamp_item<it::ScopeCard>(handle, id); break;
    case K::Brainstorm: done = vp::restamp_item<it::BrainstormQuestion>(handle, id); break;
    case K::Comment: done = vp::restamp_item<it::Comment>(handle, id); break;
    case K::AttachmentFile: done = vp::restamp_item<it::Attachment>(handle, id); break;
    case K::HandoffFile: done = vp::restamp_item<it::Handoff>(handle, id); break;
    case K::FileEntry: done = vp::restamp_item<it::FileMeta>(handle, id); break;
    case K::FolderEntry: done = vp::restamp_item<it::Folder>(handle, id); break;
    case K::Record:
      if (auto r = order::restamp_record(handle, kind.a, kind.b)) done = *r;
      else done = std::unexpected(r.error().message);
      break;
    default: return false;
  }
  if (!done) {
    const std::string what = kind.kind == K::Record ? kind.a + "/" + kind.b : id;
    std::fprintf(stderr, "[store-watch] %s: could not restamp %s: %s\n", project.c_str(), what.c_str(), done.error().c_str());
    return false;
  }
  return *done;
}

bool is_item_file(store::watch::PathKind::Kind k) {
  using K = store::watch::PathKind::Kind;
  switch (k) {
    case K::Record: case K::Prd: case K::Scope: case K::Brainstorm: case K::Comment: case K::AttachmentFile:
    case K::HandoffFile: case K::FileEntry: case K::FolderEntry:
      return true;
    default:
      return false;
  }
}

// The handle of a project the root's store has open, none when it has none.
store::HandlePtr open_handle(const fs::path& root, const std::string& id) {
  auto reg = store::open_cached(root);
  if (!reg) return nullptr;
  for (auto& h : store::open_projects(*reg))
    if (h->project_id == id) return h;
  return nullptr;
}

// The entries of a table of restamps whose time has come, taken out of it.
template <class Entry>
std::vector<std::pair<std::pair<std::string, std::string>, Entry>> take_due(
    std::mutex& m, std::map<std::pair<std::string, std::string>, Entry>& table) {
  std::vector<std::pair<std::pair<std::string, std::string>, Entry>> out;
  std::lock_guard lock(m);
  const auto now = Clock::now();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.when <= now) {
      out.emplace_back(it->first, std::move(it->second));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// When the limiter refuses a restamp of the path now: when to try again.
std::optional<Clock::time_point> refused_until(store::watch::RateLimiter& limiter, const fs::path& which) {
  const auto now = Clock::now();
  if (limiter.allow(which, now)) return std::nullopt;
  return now + limiter.wait_time(which, now) + std::chrono::milliseconds(300);
}

void restamp_loop(const std::shared_ptr<Shared>& shared) {
  // At most 3 restamps of one task in 20 s; a refused one waits its turn.
  store::watch::RateLimiter limiter{std::chrono::seconds(20), 3};
  auto next_idle_check = Clock::now() + kIdleCheckEvery;
  while (!runtime::global().stop_signal().is_set()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Clock::now() >= next_idle_check) {
      next_idle_check = Clock::now() + kIdleCheckEvery;
      // A project with a restamp still to come is not idle.
      std::vector<std::string> ids;
      {
        std::lock_guard lock(shared->due_lock);
        for (auto& id : shared->stats.projects()) {
          auto it = shared->due.lower_bound({id, std::string()});
          auto item = shared->item_due.lower_bound({id, std::string()});
          if ((it == shared->due.end() || it->first.first != id) &&
              (item == shared->item_due.end() || item->first.first != id))
            ids.push_back(id);
        }
      }
      shared->slept += put_idle_to_sleep(shared->root, ids, idle_sleep_seconds(), clock::now_unix_ms());
    }
    const auto now_due = take_due(shared->due_lock, shared->due);
    const auto items_now = take_due(shared->due_lock, shared->item_due);
    (void)limiter.take_held();
    for (const auto& [key, entry] : items_now) {
      if (auto later = refused_until(limiter, fs::path(key.first) / key.second)) {
        std::lock_guard lock(shared->due_lock);
        shared->item_due.try_emplace(key, Shared::ItemDue{*later, entry.kind});
        continue;
      }
      if (restamp_item(*shared, key.first, entry.kind)) ++shared->restamps;
    }
    for (const auto& [key, entry] : now_due) {
      const auto& known = entry.known_hlc;
      if (auto later = refused_until(limiter, fs::path(key.first) / key.second)) {
        std::lock_guard lock(shared->due_lock);
        // A newer edit's entry, if one came meanwhile, keeps its own time.
        shared->due.try_emplace(key, Shared::Due{*later, known});
        continue;
      }
      restamp(*shared, key.first, key.second, known);
    }
  }
}

// Each project of the batch read again by the store's readers (so what a
// hand edit wrote is what the next reader sees), then every change announced;
// a changed task is restamped 1.5 s after its last write.
void take_in(Shared& shared, const std::vector<sw::Change>& batch) {
  const fs::path& root = shared.root;
  {
    // The stamps the store knew, taken before its readers see the new texts.
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> known;
    for (const auto& c : batch) {
      if (c.kind.kind != store::watch::PathKind::Kind::Task ||
          c.observation.kind != store::watch::Observation::Kind::Changed)
        continue;
      known[{c.project, c.kind.a}] = known_stamp(root, c.project, c.kind.a);
    }
    std::lock_guard lock(shared.due_lock);
    const auto when = Clock::now() + kRestampAfter;
    for (auto& [key, hlc] : known) {
      auto [it, fresh] = shared.due.try_emplace(key, Shared::Due{when, std::move(hlc)});
      if (!fresh) it->second.when = when;  // the first write's known stamp stays
    }
    // A hand-edited item file: its stamp line left as the store knew it, or
    // none at all. One that brings a stamp of its own is left as written.
    for (const auto& c : batch) {
      if (!is_item_file(c.kind.kind) || c.observation.kind != store::watch::Observation::Kind::Changed) continue;
      if (c.observation.hlc && c.observation.hlc != c.previous_hlc) {
        shared.item_due.erase({c.project, c.rel});
        continue;
      }
      shared.item_due.insert_or_assign({c.project, c.rel}, Shared::ItemDue{when, c.kind});
    }
  }
  std::set<std::string> projects;
  for (const auto& c : batch) projects.insert(c.project);
  for (const auto& p : projects) {
    auto h = store::projects::open_project_at(root, p);
    if (!h || !*h) continue;
    store::revalidate_all(***h);
    // The item folders and each collection a hand edit reached are read
    // now: a restamp writes only while the file is still the one read here.
    std::set<std::string> collections_of;
    bool items = false;
    for (const auto& c : batch) {
      if (c.project != p) continue;
      if (c.kind.kind == store::watch::PathKind::Kind::Record) collections_of.insert(c.kind.a);
      else items = items || is_item_file(c.kind.kind);
    }
    if (items) v2_project::read_all_parts((***h).folder);
    for (const auto& col : collections_of) (void)collections::read_sorted(***h, col);
  }
  for (const auto& a : announcements(batch)) {
    // A project's document edited by hand, or a project folder arriving or
    // leaving with its marker: the project list may differ.
    if (!a.project) bus::advance_projects_generation();
    bus::publish(a.project, a.collection, a.id, a.rid, a.paths, a.source);
  }
}

}  // namespace

std::vector<Announcement> announcements(const std::vector<sw::Change>& batch) {
  // Past this many tasks of one project, the whole collection is told once.
  constexpr std::size_t kMostTaskIds = 64;
  std::map<std::string, std::size_t> tasks_of;
  for (const auto& c : batch)
    if (c.kind.kind == store::watch::PathKind::Kind::Task) ++tasks_of[c.project];
  std::vector<Announcement> out;
  std::map<std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>, std::size_t> at;
  std::optional<std::string> list_source;
  for (const auto& c : batch) {
    auto a = announced(c);
    if (!a) continue;
    if (a->collection == "tasks" && a->id && tasks_of[c.project] > kMostTaskIds) a->id.reset();
    const auto key = std::make_tuple(c.project, a->collection, a->id, a->rid);
    if (auto seen = at.find(key); seen != at.end()) {
      out[seen->second].paths.push_back(c.rel);  // the batch holds each path once
      continue;
    }
    at.emplace(key, out.size());
    out.push_back(Announcement{c.project, a->collection, a->id, a->rid, {c.rel}, c.source});
    if (a->project_list && !list_source) list_source = c.source;
  }
  if (list_source) out.push_back(Announcement{std::nullopt, "projects", std::nullopt, std::nullopt, {}, *list_source});
  return out;
}

void start(const fs::path& root) {
  std::lock_guard lock(g_lock);
  if (g_shared) return;
  g_shared = std::make_shared<Shared>();
  g_shared->root = root;
  auto shared = g_shared;
  runtime_threads::start_thread("rez-store-watch", [shared] {
    shared->running = sw::enabled();
    sw::supervise(
        shared->root, [] { return runtime::global().stop_signal().is_set(); },
        [shared](const std::vector<sw::Change>& batch) { take_in(*shared, batch); },
        [](const std::string& line) { std::fprintf(stderr, "[store-watch] %s\n", line.c_str()); }, {},
        &shared->stats);
    shared->running = false;
  });
  runtime_threads::start_thread("rez-store-restamp", [shared] { restamp_loop(shared); });
}

std::size_t put_idle_to_sleep(const fs::path& root, const std::vector<std::string>& ids, std::int64_t idle_secs,
                              std::int64_t now_ms) {
  std::size_t n = 0;
  for (const auto& id : ids) {
    auto h = open_handle(root, id);
    if (!h || h->asleep) continue;
    if ((now_ms - h->last_use.load()) / 1000 < idle_secs) continue;
    store::store_handle::close(*h);
    h->asleep = true;  // the next use of the project's store wakes it
    ++n;
  }
  return n;
}

std::int64_t idle_sleep_seconds() {
  auto v = env::text("REZ_STORE_IDLE_SECS");
  if (!v) return 600;
  std::string_view t = text::trim(*v);
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || t.front() == '-') return 600;
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

const json::Record<WatchedProject>& WatchedProject::json_record() {
  static const auto r = json::record<WatchedProject>("WatchedProject", json::field("id", &WatchedProject::id),
                                                     json::field("mode", &WatchedProject::mode));
  return r;
}

const json::Record<WatchStatus>& WatchStatus::json_record() {
  using W = WatchStatus;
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
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(g_lock);
    shared = g_shared;
  }
  if (!shared || !shared->running || !shared->stats.watching) return s;
  s.running = true;
  s.root = shared->root.string();
  std::vector<WatchedProject> projects;
  const auto polling = shared->stats.polling_projects();
  for (auto& id : shared->stats.projects()) {
    auto h = open_handle(shared->root, id);
    const bool polls = std::find(polling.begin(), polling.end(), id) != polling.end();
    projects.push_back(WatchedProject{id, h && h->asleep ? "asleep" : polls ? "polling" : "watching"});
  }
  std::sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  s.projects = std::move(projects);
  s.beats = shared->stats.beats.load();
  s.restarts = shared->stats.restarts.load();
  s.events = shared->stats.events.load();
  s.looks = shared->stats.looks.load();
  s.changes = shared->stats.changes.load();
  s.rescans = shared->stats.rescans.load();
  s.safetyScans = shared->stats.safety_scans.load();
  s.missed = shared->stats.missed.load();
  s.restamps = shared->restamps.load();
  s.slept = shared->slept.load();
  s.safetyScanSeconds = 60;
  s.pollSeconds = 3;
  s.idleSleepSeconds = idle_sleep_seconds();
  return s;
}

}  // namespace rez::store_watcher
