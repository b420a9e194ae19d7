// The table of open graph stores. An entry remembers the database file's
// identity (device, inode) and the modification time this run last left
// on it, refreshed after every job, so the service's own writes and WAL
// checkpoints never make it reopen its own store: only a replaced file or
// another writer does.
#include <sys/stat.h>

#include <condition_variable>
#include <set>

#include "base/paths/paths.hpp"
#include "log/log.hpp"
#include "server/stores.hpp"
#include "store/db/db.hpp"
#include "zid/graph_files/graph_files.hpp"

namespace rez::zavava_server {

namespace {

struct StoresFileId {
  bool exists = false;
  std::optional<std::int64_t> mtime;
  dev_t dev = 0;
  ino_t ino = 0;
};

StoresFileId stores_stat(const fs::path& p) {
  struct stat st {};
  StoresFileId f;
  if (::stat(p.c_str(), &st) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  if (st.st_mtim.tv_sec >= 0)
    f.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return f;
}

bool stores_same(const StoreEntry& e, const StoresFileId& f) {
  return f.exists && e.dev == f.dev && e.ino == f.ino && (e.in_flight > 0 || e.mtime == f.mtime);
}

struct StoresChecks {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> in_progress;
  std::mutex failed_mu;
  std::map<std::string, SteadyClock::time_point> failed;
};

StoresChecks& stores_checks() {
  static StoresChecks c;
  return c;
}

// A held claim on checking one database; given back when dropped.
class StoresClaim {
 public:
  static std::optional<StoresClaim> take(const fs::path& db) {
    auto& c = stores_checks();
    std::lock_guard lock(c.mu);
    if (!c.in_progress.insert(db.string()).second) return std::nullopt;
    return StoresClaim(db.string());
  }
  StoresClaim(StoresClaim&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StoresClaim& operator=(StoresClaim&&) = delete;
  ~StoresClaim() {
    if (path_.empty()) return;
    auto& c = stores_checks();
    {
      std::lock_guard lock(c.mu);
      c.in_progress.erase(path_);
    }
    c.cv.notify_all();
  }

 private:
  explicit StoresClaim(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Waits for another request's check of db; false when it took too long.
bool stores_wait_check(const fs::path& db) {
  auto& c = stores_checks();
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, kCheckWait, [&] { return !c.in_progress.contains(db.string()); });
}

std::optional<ApiError> stores_busy_after_failed_check(std::string_view id, const fs::path& db) {
  auto& c = stores_checks();
  std::lock_guard lock(c.failed_mu);
  auto it = c.failed.find(db.string());
  if (it == c.failed.end()) return std::nullopt;
  if (SteadyClock::now() - it->second < kFailedCheckHold) return graph_busy(id, "another writer holds it");
  c.failed.erase(it);
  return std::nullopt;
}

bool stores_needs_check(const StoreEntry& e, SteadyClock::time_point now) {
  return e.store->damage_reported().load() && (!e.last_check || now - *e.last_check >= kCheckInterval);
}

thread_local std::optional<std::vector<StorePtr>> stores_touched;

// The entry leaves the table and its store moves to `closing`, which the
// caller declares before its lock: when the table held the last reference,
// the close (a WAL checkpoint with its syncs) runs after the lock is given
// back, and no other request, /health among them, waits for it.
template <class It>
void stores_drop(ZavavaState& s, It it, std::vector<StorePtr>& closing) {
  closing.push_back(std::move(it->second.store));
  s.stores.erase(it);
}

void stores_drop(ZavavaState& s, std::string_view id, std::vector<StorePtr>& closing) {
  if (auto it = s.stores.find(id); it != s.stores.end()) stores_drop(s, it, closing);
}

// After a job or a replay: the entry of each store keeps the file time
// this run left, so the next look-up does not take its own writes for
// another writer's.
void stores_refresh(ZavavaState& s, const std::vector<StorePtr>& list, bool release) {
  if (list.empty()) return;
  // The files are looked at before the lock is taken: no request waits on
  // the table for another's stat.
  std::vector<StoresFileId> files;
  files.reserve(list.size());
  for (const StorePtr& st : list) files.push_back(stores_stat(st->path()));
  std::lock_guard lock(s.stores_mu);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const StorePtr& st = list[i];
    auto it = s.stores.find(st->project_id());
    if (it == s.stores.end() || it->second.store != st) continue;
    if (release && it->second.in_flight > 0) --it->second.in_flight;
    const StoresFileId& f = files[i];
    if (f.exists && f.dev == it->second.dev && f.ino == it->second.ino) it->second.mtime = f.mtime;
  }
}

// Marks the entry in use by the calling job (once per job), under the
// table's lock; the job's end gives it back through stores_refresh.
void stores_touch(StoreEntry& e) {
  if (!stores_touched) return;
  for (const StorePtr& st : *stores_touched)
    if (st == e.store) return;
  ++e.in_flight;
  stores_touched->push_back(e.store);
}

// The scope's store when its entry stands as it was: the file the store
// has open unchanged, no check due, not idle past closing. Only the file is
// looked at, by the store's own path; no folder path is built. Anything
// else is left to the full look-up.
std::optional<StorePtr> stores_open_unchanged(ZavavaState& s, std::string_view id) {
  StorePtr open;
  {
    std::lock_guard lock(s.stores_mu);
    auto it = s.stores.find(id);
    if (it == s.stores.end()) return std::nullopt;
    open = it->second.store;
  }
  const StoresFileId f = stores_stat(open->path());
  const auto now = SteadyClock::now();
  std::vector<StorePtr> closing;  // closes after the lock is given back
  std::lock_guard lock(s.stores_mu);
  auto it = s.stores.find(id);
  if (it == s.stores.end() || it->second.store != open || !stores_same(it->second, f) ||
      now - it->second.last_used >= kStoreIdle || stores_needs_check(it->second, now))
    return std::nullopt;
  for (auto other = s.stores.begin(); other != s.stores.end();) {
    auto next = std::next(other);
    if (other != it && now - other->second.last_used >= kStoreIdle && other->second.store.use_count() == 1)
      stores_drop(s, other, closing);
    other = next;
  }
  it->second.last_used = now;
  stores_touch(it->second);
  return open;
}

Outcome<std::optional<StorePtr>> stores_open(ZavavaState& s, std::string_view id, bool create) {
  if (auto open = stores_open_unchanged(s, id)) return std::optional<StorePtr>(std::move(*open));
  const bool machine = id == kMachineScope;
  auto dir = files_dir(s, id);
  if (!dir) return fail_with(dir.error());
  // Whether the scope has graph files: looked at only when the store is
  // not open already, so a request on an open store reads no folder.
  std::optional<bool> has_files;
  auto files = [&] {
    if (!has_files) has_files = graph_files::has_files(*dir);
    return *has_files;
  };
  const fs::path db = db_path(s, id);
  std::optional<StoresClaim> claim;
  bool was_missing = false;
  std::vector<StorePtr> closing;
  for (;;) {
    const StoresFileId f = stores_stat(db);
    const auto now = SteadyClock::now();
    std::unique_lock lock(s.stores_mu);
    for (auto it = s.stores.begin(); it != s.stores.end();) {
      auto next = std::next(it);
      if (now - it->second.last_used >= kStoreIdle && it->second.store.use_count() == 1) stores_drop(s, it, closing);
      it = next;
    }
    if (!f.exists) {
      stores_drop(s, id, closing);
      if (!create && !files()) return std::optional<StorePtr>();
      was_missing = true;
      break;
    }
    auto it = s.stores.find(id);
    if (it != s.stores.end() && stores_same(it->second, f)) {
      if (!stores_needs_check(it->second, now)) {
        it->second.last_used = now;
        stores_touch(it->second);
        return std::optional<StorePtr>(it->second.store);
      }
      if (auto taken = StoresClaim::take(db)) claim.emplace(std::move(*taken));
      if (claim) {
        zavava_log::log("warn", "graph database reported damage: opened again to check it",
                        json::Object{{"project", std::string(id)}});
        stores_drop(s, it, closing);
        break;
      }
    } else {
      if (it != s.stores.end()) stores_drop(s, it, closing);
      lock.unlock();
      if (!sqlite::is_suspect(db)) break;
      if (auto busy = stores_busy_after_failed_check(id, db)) return fail_with(*busy);
      if (auto taken = StoresClaim::take(db)) claim.emplace(std::move(*taken));
      if (claim) break;
      lock.lock();
    }
    // Another request checks this database: wait for it, then take its store.
    lock.unlock();
    closing.clear();
    if (!stores_wait_check(db)) return fail_with(graph_busy(id, "its check took over 30 s"));
    lock.lock();
    const StoresFileId after = stores_stat(db);
    auto again = s.stores.find(id);
    if (again != s.stores.end() && stores_same(again->second, after) &&
        !stores_needs_check(again->second, SteadyClock::now())) {
      stores_touch(again->second);
      return std::optional<StorePtr>(again->second.store);
    }
    lock.unlock();
    if (auto busy = stores_busy_after_failed_check(id, db)) return fail_with(*busy);
  }
  // What left the table closes now, outside its lock and before the file is
  // opened again.
  closing.clear();

  if (create || files()) {
    std::error_code ec = paths::create_service_dirs(db.parent_path());
    if (ec) return fail_with(ApiError::internal("create " + db.parent_path().string() + ": " + ec.message()));
  }
  auto opened = sqlite::open(db, machine ? "machine" : "project");
  if (!opened) {
    if (claim) {
      zavava_log::log("warn", "graph database that reported damage could not be checked",
                      json::Object{{"project", std::string(id)}, {"error", opened.error().message}, {"keptServing", false}});
      std::lock_guard lock(stores_checks().failed_mu);
      stores_checks().failed[db.string()] = SteadyClock::now();
      return fail_with(graph_busy(id, opened.error().message));
    }
    return fail_with(ApiError::internal(opened.error().message));
  }
  if (claim) {
    std::lock_guard lock(stores_checks().failed_mu);
    stores_checks().failed.erase(db.string());
  }
  const std::optional<fs::path> moved = opened->moved_to();
  if (moved)
    zavava_log::log("warn",
                    "graph database was corrupt: moved aside, a fresh one made (rebuild it from the project's files)",
                    json::Object{{"project", std::string(id)}, {"movedTo", moved->string()}});
  if (!stores_stat(db).exists) return std::optional<StorePtr>();
  auto made = sqlite_store::from_opened(std::move(*opened), db, std::string(id));
  if (!made) return fail_with(ApiError::internal(made.error().message));
  StorePtr store(std::move(*made));
  if (files()) {
    auto r = replay_files(s, id, *store);
    if (!r) {
      if (was_missing || moved) {
        store.reset();
        store::store_db::remove_files(db);
        return fail_with(r.error());
      }
      sqlite_store::report_damage(*store, r.error().message);
      zavava_log::log("warn", "graph files could not be replayed: the database is served as it is",
                      json::Object{{"project", std::string(id)}, {"error", r.error().debug()}});
    }
  }
  const StoresFileId left = stores_stat(db);
  const auto now = SteadyClock::now();
  // Declared before the lock, so a store this replaces or evicts closes
  // after the lock is given back (a store never in the table, `store`
  // when another request's entry wins, closes there too).
  std::vector<StorePtr> evicted;
  std::lock_guard lock(s.stores_mu);
  if (auto it = s.stores.find(id); it != s.stores.end() && stores_same(it->second, left)) {
    it->second.last_used = now;
    stores_touch(it->second);
    return std::optional<StorePtr>(it->second.store);
  }
  stores_drop(s, id, evicted);
  while (s.stores.size() >= kTableSize) {
    auto oldest = s.stores.end();
    for (auto it = s.stores.begin(); it != s.stores.end(); ++it)
      if (it->second.store.use_count() == 1 && (oldest == s.stores.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    if (oldest == s.stores.end()) break;
    stores_drop(s, oldest, evicted);
  }
  StoreEntry e;
  e.mtime = left.mtime;
  e.dev = left.dev;
  e.ino = left.ino;
  if (claim) e.last_check = now;
  e.store = store;
  e.last_used = now;
  auto placed = s.stores.emplace(std::string(id), std::move(e)).first;
  stores_touch(placed->second);
  return std::optional<StorePtr>(store);
}

}  // namespace

bool is_project_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "workspace" || id == "session" || id == "rez") return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

Outcome<fs::path> project_dir(const ZavavaState& s, std::string_view id) {
  if (!is_project_id(id)) return fail_with(ApiError{400, "bad_project_id", "'" + std::string(id) + "' is not a project id"});
  return s.root / std::string(id);
}

Outcome<fs::path> files_dir(const ZavavaState& s, std::string_view id) {
  if (id == kMachineScope) return s.root / ".rez" / "graph-machine";
  auto p = project_dir(s, id);
  if (!p) return fail_with(p.error());
  return graph_files::graph_dir(*p);
}

fs::path db_path(const ZavavaState& s, std::string_view id) {
  if (id == kMachineScope) return s.root / ".rez" / "machine.sqlite";
  return s.root / ".rez" / "index" / std::string(id) / "graph.sqlite";
}

ApiError unknown_project(std::string_view id) {
  if (id == kMachineScope)
    return {404, "unknown_project", "the machine scope has no graph yet (nothing has been written to it)"};
  return {404, "unknown_project", "no graph database for project '" + std::string(id) + "'"};
}

ApiError graph_busy(std::string_view id, std::string_view reason) {
  return {503, "graph_busy",
          "the graph database of '" + std::string(id) + "' reported damage and could not be checked (" +
              std::string(reason) + "): tried again within " + std::to_string(kFailedCheckHold.count()) + " s"};
}

Outcome<std::optional<StorePtr>> project_store(ZavavaState& s, std::string_view id, bool create) {
  return stores_open(s, id, create);
}

Outcome<StorePtr> opened_store(ZavavaState& s, std::string_view id) {
  auto r = project_store(s, id, true);
  if (!r) return fail_with(r.error());
  if (!*r) return fail_with(ApiError::internal("store not opened"));
  return std::move(**r);
}

Outcome<StorePtr> read_store(ZavavaState& s, std::string_view id) {
  auto r = project_store(s, id, false);
  if (!r) return fail_with(r.error());
  if (!*r) return fail_with(unknown_project(id));
  return std::move(**r);
}

Outcome<fs::path> ensure_scope(ZavavaState& s, std::string_view id) {
  auto dir = files_dir(s, id);
  if (!dir) return fail_with(dir.error());
  if (id == kMachineScope) {
    std::error_code ec = paths::create_service_dirs(*dir);
    if (ec) return fail_with(ApiError::internal("create " + dir->string() + ": " + ec.message()));
    return *dir;
  }
  std::error_code ec;
  if (!fs::is_directory(s.root / std::string(id), ec)) return fail_with(unknown_project(id));
  return *dir;
}

Outcome<StorePtr> store_for_write(ZavavaState& s, std::string_view id) {
  if (auto dir = ensure_scope(s, id); !dir) return fail_with(dir.error());
  return opened_store(s, id);
}


Answer run_job(ZavavaState& s, const std::function<Outcome<Answer>()>& job) {
  stores_touched.emplace();
  Outcome<Answer> r = fail_with(ApiError::internal("task: the job did not run"));
  try {
    r = job();
  } catch (const std::exception& e) {
    r = fail_with(ApiError::internal(std::string("task: ") + e.what()));
  } catch (...) {
    r = fail_with(ApiError::internal("task: the job failed"));
  }
  std::vector<StorePtr> list = std::move(*stores_touched);
  stores_touched.reset();
  if (!r && r.error().status == 500)
    for (const StorePtr& st : list) sqlite_store::report_damage(*st, r.error().message);
  stores_refresh(s, list, true);
  return r ? std::move(*r) : render(r.error());
}

Outcome<std::optional<replay::ReplayReport>> replay_files(ZavavaState& s, std::string_view id,
                                                          sqlite_store::GraphStore& store) {
  auto dir = files_dir(s, id);
  if (!dir) return fail_with(dir.error());
  if (!graph_files::has_files(*dir)) return std::optional<replay::ReplayReport>();
  const std::string stamp = graph_files::fingerprint(*dir);
  auto r = replay::replay(store, *dir);
  {
    std::lock_guard lock(s.stamps_mu);
    s.replay_stamps[std::string(id)] = stamp;
  }
  if (!r) return fail_with(ApiError::internal(r.error().message));
  for (const std::string& w : r->warnings)
    zavava_log::log("warn", "graph files: a file or line was skipped",
                    json::Object{{"project", std::string(id)}, {"warning", w}});
  return std::optional<replay::ReplayReport>(std::move(*r));
}

std::vector<std::pair<std::string, replay::ReplayReport>> replay_changed(ZavavaState& s) {
  std::vector<std::pair<std::string, StorePtr>> open;
  {
    std::lock_guard lock(s.stores_mu);
    for (const auto& [id, e] : s.stores) open.emplace_back(id, e.store);
  }
  std::vector<std::pair<std::string, replay::ReplayReport>> out;
  for (auto& [id, store] : open) {
    auto dir = files_dir(s, id);
    if (!dir) continue;
    const std::string stamp = graph_files::fingerprint(*dir);
    {
      std::lock_guard lock(s.stamps_mu);
      auto it = s.replay_stamps.find(id);
      if (it != s.replay_stamps.end() && it->second == stamp) continue;
      if (!graph_files::has_files(*dir)) {
        s.replay_stamps[id] = stamp;
        continue;
      }
    }
    // The replay writes as a job does: the entry is held meanwhile, so a
    // request does not take the replay's writes for another writer's.
    bool held = false;
    {
      std::lock_guard lock(s.stores_mu);
      auto it = s.stores.find(id);
      if (it != s.stores.end() && it->second.store == store) {
        ++it->second.in_flight;
        held = true;
      }
    }
    auto r = replay_files(s, id, *store);
    if (!r) {
      sqlite_store::report_damage(*store, r.error().message);
      zavava_log::log("error", "graph files could not be replayed",
                      json::Object{{"project", id}, {"error", r.error().debug()}});
    } else if (*r) {
      if ((*r)->changed != 0)
        zavava_log::log("info", "graph files changed: replayed",
                        json::Object{{"project", id},
                                     {"changed", static_cast<unsigned long long>((*r)->changed)},
                                     {"warnings", static_cast<unsigned long long>((*r)->warnings.size())}});
      out.emplace_back(id, std::move(**r));
    }
    stores_refresh(s, {store}, held);
  }
  return out;
}

}  // namespace rez::zavava_server
