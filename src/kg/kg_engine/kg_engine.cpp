/*
 * Keeps one shared handle per project in a process-wide cache and opens the project's store on a
 * miss. cached_graph, open_graph and shared_store all go through engine_open, which looks up under
 * the cache lock, opens under a lock of that project alone and then caches the handle. A handle
 * builds its graph when asked and drops it as stale once the store's generation has moved on.
 * Eviction takes handles out of the cache, and whoever still holds one keeps it alive.
 */
#include "kg/kg_engine/kg_engine.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <system_error>

#include "base/env/env.hpp"
#include "kg/kg/job_table.hpp"
#include "storedb/db_client/db.hpp"
#include "zid/file_store/folder.hpp"
#include "zid/file_store/store.hpp"

namespace rez::kg_engine {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ the handle

Result<std::shared_ptr<const graph::Graph>> GraphHandle::graph() {
  // Gives null when there is no graph or the store has been written since it was read. The shared
  // lock lets many readers ask at once.
  const auto current = [&] {
    std::shared_lock read(graph_mu_);
    return graph_ && graph_generation_ == store_->generation() ? graph_ : nullptr;
  };
  if (auto g = current()) return g;
  std::lock_guard build(build_mu_);
  // Asked again because callers that waited for the build lock find the graph the first of them
  // stored; without this each would build its own.
  if (auto g = current()) return g;
  // The count before the read: a write while it runs makes the next ask
  // read again.
  const std::uint64_t generation = store_->generation();
  auto snap = store_->snapshot();
  if (!snap) return std::unexpected(snap.error());
  auto built = graph::Graph::build(std::move(snap->nodes), std::move(snap->edges));
  // Taken for the swap alone, so the slow load and build above do not hold up readers. The graph
  // and its generation must change together under it.
  std::unique_lock write(graph_mu_);
  graph_ = built;
  // Say the count was 7 and a write during the snapshot made it 8: the graph is stored under 7,
  // and the next ask sees 8 and rebuilds. Storing the later count would pass off an old graph as
  // current.
  graph_generation_ = generation;
  return built;
}

void GraphHandle::release_graph() {
  std::unique_lock write(graph_mu_);
  // The generation may stay as it is, since graph() tests the pointer first.
  graph_.reset();
}

bool GraphHandle::graph_built() {
  std::shared_lock read(graph_mu_);
  return graph_ != nullptr;
}

std::uint64_t GraphHandle::footprint() {
  std::uint64_t graph_part = 0;
  {
    std::shared_lock read(graph_mu_);
    if (graph_) {
      auto [nodes, edges] = graph_->counts();
      // 1000 nodes and 2000 edges count as 320000 + 1120000 = 1440000 bytes.
      graph_part = nodes * kBytesPerNode + edges * kBytesPerEdge;
    }
  }
  return store_->footprint() + graph_part;
}

// ------------------------------------------------------------- the cache

namespace {

// `mu` guards all the fields. Whenever it is free, `lru`, `last_use` and `handles` hold the same
// ids; the eviction code relies on this when it indexes `handles` with ids from `lru`, as a
// missing one would yield a null handle.
struct EngineCache {
  std::mutex mu;
  std::deque<std::string> lru;  // least recent first; each cached id once
  std::map<std::string, Clock::time_point> last_use;
  std::map<std::string, Handle> handles;
  // One open at a time per project: a second caller missing the same
  // project waits for the first and takes its handle.
  std::map<std::string, std::shared_ptr<std::mutex>> opening;
  OpenHook hook;
  Opener opener;
};

EngineCache& engine_cache() {
  static EngineCache* c = new EngineCache;  // lives as long as the process
  return *c;
}

// Under the cache lock: last use now, the project at the most recent end.
void engine_touch(EngineCache& c, const std::string& id) {
  c.last_use[id] = Clock::now();
  auto it = std::find(c.lru.begin(), c.lru.end(), id);
  if (it != c.lru.end()) c.lru.erase(it);
  c.lru.push_back(id);
}

// Under the cache lock.
void engine_remove(EngineCache& c, const std::string& id) {
  c.handles.erase(id);
  c.last_use.erase(id);
  auto it = std::find(c.lru.begin(), c.lru.end(), id);
  if (it != c.lru.end()) c.lru.erase(it);
}

// Under the cache lock: someone besides the cache holds the handle or its
// store (a traversal keeps the store beside its graph).
bool engine_in_use(const Handle& h) { return h.use_count() > 1 || h->shared_store().use_count() > 1; }

// Called by the eviction functions with the cache lock held, so code that holds the job table's
// lock must not call into this cache.
bool engine_job_active(const std::string& id) { return kg::job_table().find_job(id).has_value(); }

// A decimal count with one optional "+", 0 allowed, else the default.
std::uint64_t engine_setting(const char* name, std::uint64_t fallback) {
  auto raw = env::raw(name);
  if (!raw) return fallback;
  std::string_view v = *raw;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Covers an empty value as well as a lone "+".
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, as the product could wrap. With n at 1844674407370955161 a further
    // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n;
}

Result<Handle> engine_open(const fs::path& root, const std::string& project_id, bool run_hook) {
  auto& c = engine_cache();
  std::error_code ec;
  // A project kept in a connected database needs no folder of its own.
  if (!fs::is_directory(root / project_id, ec) && !db::pool_present()) {
    // Also drops a handle that is still cached, so a project whose folder is gone is not served
    // from memory. forget takes the cache lock itself and therefore has to run before it is taken
    // below.
    forget(project_id);
    return fail("no such project: " + project_id);
  }
  Handle h;
  bool opened = false;
  OpenHook hook;
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(c.mu);
    hook = c.hook;
    if (auto it = c.handles.find(project_id); it != c.handles.end()) {
      h = it->second;
      engine_touch(c, project_id);
    } else {
      // The gate is only fetched here and locked after the cache lock is released. Its holder
      // takes the cache lock inside it, so waiting for it under that lock would deadlock.
      auto& g = c.opening[project_id];
      if (!g) g = std::make_shared<std::mutex>();
      gate = g;
    }
  }
  if (!h) {
    std::lock_guard one(*gate);
    Opener opener;
    {
      std::lock_guard lock(c.mu);
      // A caller that waited at the gate finds the first one's handle here, and its `opened` stays
      // false.
      if (auto it = c.handles.find(project_id); it != c.handles.end()) {
        h = it->second;
        engine_touch(c, project_id);
      }
      opener = c.opener;
    }
    if (!h) {
      // Runs without the cache lock, so a slow open does not block other projects. A failure
      // returns with nothing cached, and the next call tries again.
      auto store = opener ? opener(root, project_id) : open_file_store(root, project_id);
      if (!store) return std::unexpected(store.error());
      h = std::make_shared<GraphHandle>(std::move(*store));
      std::lock_guard lock(c.mu);
      c.handles[project_id] = h;
      engine_touch(c, project_id);
      opened = true;
    }
  }
  // Runs on a copy of the hook with no cache lock or gate held, so the hook may call back into
  // this cache.
  if (run_hook && hook) hook(root, project_id, *h, opened);
  return h;
}

}  // namespace

Result<std::shared_ptr<graph_store::GraphStore>> open_file_store(const fs::path& root, const std::string& project_id) {
  const fs::path folder = root / project_id / "kg";
  if (auto gone = file_store::project_gone(folder)) return fail(*gone);
  auto store = file_store::FileStore::open(folder, project_id);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<graph_store::GraphStore>(std::move(*store));
}

void set_open_hook(OpenHook hook) {
  auto& c = engine_cache();
  std::lock_guard lock(c.mu);
  c.hook = std::move(hook);
}

void set_opener(Opener opener) {
  auto& c = engine_cache();
  std::lock_guard lock(c.mu);
  // Affects later opens only; handles already cached keep the store they were opened with.
  c.opener = std::move(opener);
}

Result<Handle> cached_graph(const fs::path& root, const std::string& project_id) {
  return engine_open(root, project_id, true);
}

Result<Handle> open_graph(const fs::path& root, const std::string& project_id) {
  return engine_open(root, project_id, false);
}

Result<std::shared_ptr<graph_store::GraphStore>> shared_store(const fs::path& root, const std::string& project_id) {
  auto h = open_graph(root, project_id);
  if (!h) return std::unexpected(h.error());
  // The caller's copy raises the store's use count, which engine_in_use reads, so evict_idle
  // leaves the project alone while the copy lives.
  return (*h)->shared_store();
}

std::optional<Handle> cached_handle(const std::string& project_id) {
  auto& c = engine_cache();
  std::lock_guard lock(c.mu);
  auto it = c.handles.find(project_id);
  if (it == c.handles.end()) return std::nullopt;
  // Lookups made here hold off the idle limit but not the budget, which goes by the order in
  // `lru`.
  c.last_use[project_id] = Clock::now();
  return it->second;
}

void forget(const std::string& project_id) {
  auto& c = engine_cache();
  Handle gone;  // closed outside the lock when it was the last holder
  // Must stay below `gone`: locals are destroyed in reverse order, so the lock is released before
  // the handle is let go.
  std::lock_guard lock(c.mu);
  if (auto it = c.handles.find(project_id); it != c.handles.end()) gone = it->second;
  engine_remove(c, project_id);
}

std::vector<std::string> open_project_ids() {
  auto& c = engine_cache();
  std::lock_guard lock(c.mu);
  return {c.lru.begin(), c.lru.end()};
}

Limits limits_from_env() {
  Limits l;
  l.idle = std::chrono::seconds(engine_setting("REZ_KG_ENGINE_IDLE_SECS", 600));
  const std::uint64_t mb = engine_setting("REZ_KG_ENGINE_MB", 256);
  // Shifting by 20 turns megabytes into bytes, 256 into 268435456. A count above 17592186044415
  // would lose its top bits, so it becomes the largest budget instead.
  l.budget = mb > (UINT64_MAX >> 20) ? UINT64_MAX : mb << 20;
  return l;
}

std::vector<std::string> evict_idle(const Limits& limits, Clock::time_point now) {
  auto& c = engine_cache();
  std::vector<Handle> closing;  // dropped after the lock
  std::vector<std::string> chosen;
  std::lock_guard lock(c.mu);
  const auto idle_for = [&](const std::string& id) {
    auto it = c.last_use.find(id);
    // A handle touched after `now` was taken counts as just used, not as idle for a negative time.
    if (it == c.last_use.end() || it->second > now) return Clock::duration::zero();
    return now - it->second;
  };
  // Worked out once, so that all the steps below decide on the same answer even if a holder lets
  // go meanwhile.
  std::set<std::string> in_use, active;
  for (const auto& [id, h] : c.handles) {
    if (engine_in_use(h)) in_use.insert(id);
    if (engine_job_active(id)) active.insert(id);
  }
  const auto keep = [&](const std::string& id) { return in_use.contains(id) || active.contains(id); };
  // Strictly longer: with a limit of 600 seconds, a handle idle for exactly 600 stays.
  for (const auto& id : c.lru)
    if (idle_for(id) > limits.idle && !keep(id)) chosen.push_back(id);
  // The budget: least recent first, never the most recent handle.
  std::vector<std::pair<std::string, std::uint64_t>> rest;
  std::uint64_t total = 0;
  for (const auto& id : c.lru) {
    if (std::find(chosen.begin(), chosen.end(), id) != chosen.end()) continue;
    const std::uint64_t f = c.handles[id]->footprint();
    rest.emplace_back(id, f);
    // Handles that must be kept count too, so they can push others out.
    total += f;
  }
  // With a budget of 250 and footprints A 100, B 100, C 100, least recent first, and A in use, B
  // is chosen; the total falls to 200 and the loop ends.
  while (total > limits.budget && rest.size() >= 2) {
    auto it = std::find_if(rest.begin(), rest.end(), [&](const auto& e) { return !keep(e.first); });
    // Stops over budget when every handle must be kept or the only one free to go is the most
    // recent.
    if (it == rest.end() || it == rest.end() - 1) break;
    chosen.push_back(it->first);
    total -= std::min(total, it->second);
    rest.erase(it);
  }
  // Removal waits until the choice is complete, because it changes the `lru` the loops above walk.
  for (const auto& id : chosen) {
    closing.push_back(c.handles[id]);
    engine_remove(c, id);
  }
  // Doubling the idle time avoids halving the limit: with 600 seconds, a graph goes after more
  // than 300. The evicted projects have already left `lru`.
  for (const auto& id : c.lru)
    if (idle_for(id) * 2 > limits.idle && !keep(id)) c.handles[id]->release_graph();
  return chosen;
}

std::vector<std::string> evict_idle() { return evict_idle(limits_from_env(), Clock::now()); }

void drop_idle_engines() {
  auto& c = engine_cache();
  std::vector<Handle> closing;
  std::lock_guard lock(c.mu);
  // A copy, since engine_remove erases from `lru` during the loop.
  const std::vector<std::string> ids(c.lru.begin(), c.lru.end());
  for (const auto& id : ids) {
    // Only jobs hold a handle back here; the use count is not asked, so a handle in use leaves the
    // cache and lives on with its holder.
    if (engine_job_active(id)) continue;
    closing.push_back(c.handles[id]);
    engine_remove(c, id);
  }
}

}  // namespace rez::kg_engine
