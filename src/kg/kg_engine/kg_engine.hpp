#pragma once
// The process's open project graphs: one handle per project (its graph
// store, the in-memory graph built from it on first ask and the rerun flag
// of the build pipeline), kept in a cache with least-recently-used order
// and last-use times. Handles that are idle, or beyond the memory budget,
// are evicted on the trigger tick; half-idle ones lose their in-memory
// graph. Every reader and writer of a project's graph (routes, jobs,
// traversals) goes through the one handle, so a kg folder has one open
// store in the process.
//
// Lock order: the cache lock before the job table's lock, never the other
// way round; no lock is held across a store load or a graph build but the
// handle's own build lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "zid/graph/graph.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::kg_engine {

namespace fs = std::filesystem;

// Footprint of an in-memory graph, in bytes.
inline constexpr std::uint64_t kBytesPerNode = 320;
inline constexpr std::uint64_t kBytesPerEdge = 560;

class GraphHandle {
 public:
  explicit GraphHandle(std::shared_ptr<graph_store::GraphStore> store) : store_(std::move(store)) {}
  GraphHandle(const GraphHandle&) = delete;
  GraphHandle& operator=(const GraphHandle&) = delete;

  graph_store::GraphStore& store() { return *store_; }
  const std::shared_ptr<graph_store::GraphStore>& shared_store() const { return store_; }

  // The in-memory graph: the cached one while the store has not been
  // written since it was read, else built from the store once however many
  // callers ask at the same moment (the build lock); a load failure leaves
  // the cache as it was and is answered.
  Result<std::shared_ptr<const graph::Graph>> graph();
  // Drops the cached graph; holders keep their copy, the next ask rebuilds.
  void release_graph();
  bool graph_built();
  // The store's footprint plus 320 bytes a node and 560 an edge of the
  // cached graph.
  std::uint64_t footprint();

  // The build pipeline's follow-up request: set while a job of the project
  // is active (under the job table's lock, see kg_jobs), taken at the
  // job's end.
  void set_rerun() { rerun_.store(true); }
  bool take_rerun() { return rerun_.exchange(false); }

 private:
  std::shared_ptr<graph_store::GraphStore> store_;
  std::shared_mutex graph_mu_;
  std::shared_ptr<const graph::Graph> graph_;  // under graph_mu_
  std::uint64_t graph_generation_ = 0;          // the store's, when graph_ was read; under graph_mu_
  std::mutex build_mu_;
  std::atomic<bool> rerun_{false};
};

using Handle = std::shared_ptr<GraphHandle>;

// What the service does around an open besides opening: run after every
// cached_graph with whether the store was opened by this call (the watch
// set-up, and the first-open index test when it was). Its outcome is not
// looked at. Installed at start; none until then.
using OpenHook = std::function<void(const fs::path& root, const std::string& project_id, GraphHandle& handle,
                                    bool opened)>;
void set_open_hook(OpenHook hook);

// Opens a project's store: "no such project: {id}" when its folder is gone,
// the folder's own refusal, or the store's open error.
using Opener = std::function<Result<std::shared_ptr<graph_store::GraphStore>>(const fs::path& root,
                                                                             const std::string& project_id)>;
// The file store on <root>/<id>/kg.
Result<std::shared_ptr<graph_store::GraphStore>> open_file_store(const fs::path& root, const std::string& project_id);
// Replaces the opener (the graph-service store, say); none puts the file
// store back.
void set_opener(Opener opener);

// The project's cached handle, opening and caching it on a miss. Two
// callers missing the same project at once open its store once.
Result<Handle> cached_graph(const fs::path& root, const std::string& project_id);
// The cached handle, else one opened the same way without the open hook.
Result<Handle> open_graph(const fs::path& root, const std::string& project_id);
// The store of open_graph's handle, for the one-off readers and writers
// that need only the store.
Result<std::shared_ptr<graph_store::GraphStore>> shared_store(const fs::path& root, const std::string& project_id);
// The cache lookup: refreshes the last use, keeps the LRU place.
std::optional<Handle> cached_handle(const std::string& project_id);
// Drops the project's handle from the cache (its folder went away, say).
void forget(const std::string& project_id);
// The cached projects, least recently used first.
std::vector<std::string> open_project_ids();

struct Limits {
  std::chrono::nanoseconds idle{std::chrono::seconds(600)};
  std::uint64_t budget = 256ull << 20;
};
// REZ_KG_ENGINE_IDLE_SECS (600) and REZ_KG_ENGINE_MB (256), read now: one
// optional "+" and decimal digits that fit 64 bits, 0 allowed; anything
// else is the default.
Limits limits_from_env();
// Evicts handles idle longer than the limit, then the least recently used
// until the footprints fit the budget (never the most recent one), then
// releases the in-memory graph of those idle over half the limit. A handle
// in use, or whose project has a queued or running job, is kept whole.
// The evicted projects, in the order chosen.
std::vector<std::string> evict_idle(const Limits& limits, std::chrono::steady_clock::time_point now);
std::vector<std::string> evict_idle();
// Drops every handle whose project has no queued or running job.
void drop_idle_engines();

}  // namespace rez::kg_engine
