/*
 * Works out, for a project's task tree, which tasks can be started, what still holds the others,
 * and a status for container tasks computed from the counts below them. One project's tasks and
 * edges become an immutable overview, shared through a process-wide cache. Dependencies on other
 * projects are only recorded there; they are resolved per request against those projects' own
 * overviews, because the cache entry does not track changes made elsewhere. The final step joins
 * both sets of blockers and writes the JSON.
 */
#include "project/tasks/task_states.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/hash/hash.hpp"
#include "base/json/record.hpp"
#include "project/collections/load.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "storedb/razud/razud.hpp"

namespace rez::tasks {

namespace {

// The optional members are set only for container kinds and left out of the JSON when empty, so a
// plain task shows just ready and blockedBy.
struct TaskState {
  std::optional<std::string> derived_status;
  std::optional<unsigned> done;
  std::optional<unsigned> total;
  bool ready = false;
  std::vector<std::string> blocked_by;
  static const json::Record<TaskState>& json_record() {
    static const auto r = json::record<TaskState>(
        "TaskState",
        json::field("derivedStatus", &TaskState::derived_status).skip_if(+[](const std::optional<std::string>& v) {
          return !v;
        }),
        json::field("done", &TaskState::done).skip_if(+[](const std::optional<unsigned>& v) { return !v; }),
        json::field("total", &TaskState::total).skip_if(+[](const std::optional<unsigned>& v) { return !v; }),
        json::field("ready", &TaskState::ready), json::field("blockedBy", &TaskState::blocked_by));
    return r;
  }
};

// 2 of 2 is done, but 0 of 0 is not: a container without tasks must not release what waits on it.
bool all_done_task_states(const collections::TaskTree::Counts& c) { return c.total > 0 && c.done == c.total; }

std::shared_ptr<const Overview> build_overview(std::shared_ptr<const std::vector<v2_tasks::TaskPtr>> tasks,
                                               const std::vector<edges::Edge>& edges, std::string_view id) {
  auto ov = std::make_shared<Overview>();
  const auto& all = *tasks;
  ov->tree = collections::task_tree(all);
  ov->blockers.assign(all.size(), {});
  for (const auto& e : edges) {
    if (e.type != "depends_on") continue;
    auto from = ov->tree.at.find(e.from);
    if (from == ov->tree.at.end()) continue;
    // An edge that names this same project falls through and is treated as a local one.
    if (e.to_project && *e.to_project != id) {
      ov->elsewhere.push_back({from->second, *e.to_project, e.to});
      continue;
    }
    // Stays false when the target id is not in the tree, so such a local dependency keeps holding
    // the task.
    bool met = false;
    if (auto to = ov->tree.at.find(e.to); to != ov->tree.at.end()) {
      const auto& t = all[to->second]->task;
      // A container's own status field is not consulted here; only the counts below it decide.
      met = collections::is_container_kind(t.kind) ? all_done_task_states(ov->tree.counts[to->second])
                                                   : status_code(t.status) == "done";
    }
    if (!met) ov->blockers[from->second].push_back(e.to);
  }
  ov->candidate.assign(all.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i)
    ov->candidate[i] =
        kind_code(all[i]->task.kind) == "task" && status_code(all[i]->task.status) == "todo" && ov->blockers[i].empty();
  // Moved last: the reference taken at the top stays valid because the overview now owns the same
  // list.
  ov->tasks = std::move(tasks);
  return ov;
}

struct OverviewEntry {
  std::shared_ptr<const Overview> overview;
  std::uint64_t marks = 0;
  std::chrono::steady_clock::time_point at;
};
// The mutex guards the map: lookups share it, and storing an entry takes it alone.
struct OverviewCache {
  std::shared_mutex m;
  std::map<std::string, OverviewEntry> entries;
};
OverviewCache& overview_cache() {
  // Allocated once and not deleted, so threads still running at process exit do not meet a
  // destroyed cache.
  static OverviewCache* c = new OverviewCache;
  return *c;
}
// Edges are not compared on lookup, so this bounds how long an edge change that moves neither mark
// can go unseen. An entry aged 29 seconds can still serve; at 30 it is rebuilt.
constexpr auto kOverviewAge = std::chrono::seconds(30);

// What a write through this process moves: the collections' write counter
// and the project's activity mark.
std::uint64_t write_marks_task_states(const fs::path& root, std::string_view id) {
  hash::Hasher h;
  h.write_u64(collections::write_counter().load(std::memory_order_acquire));
  h.write_u64(razud::file_activity(root, id));
  return h.finish();
}

}  // namespace

std::string_view kind_code(std::string_view k) {
  // The result may view the caller's own text, so it must not outlive the argument.
  if (k == "phase" || k == "epic" || k == "story" || k == "question") return k;
  return "task";
}

std::string_view status_code(std::string_view s) {
  if (s == "doing" || s == "blocked" || s == "review" || s == "done") return s;
  return "todo";
}

Result<std::shared_ptr<const Overview>> load_overview_cached(const fs::path& root, std::string_view id) {
  // The newline keeps root and id apart: "/a" with "bc" and "/ab" with "c" would otherwise share a
  // key.
  const std::string key = root.string() + '\n' + std::string(id);
  // Read before the tasks and edges are loaded. A write landing during the load then leaves the
  // entry with an older mark, and the next call rebuilds it; read afterwards, it could label old
  // data as current.
  const std::uint64_t marks = write_marks_task_states(root, id);
  const auto now = std::chrono::steady_clock::now();
  // The task list as it stands now: an edit made on disk, which no writer
  // reports, makes a new list and so a new overview.
  auto tasks = collections::load_tasks_cached(root, id);
  if (!tasks) return std::unexpected(to_error(tasks.error()));
  auto& cache = overview_cache();
  {
    std::shared_lock lk(cache.m);
    // The lists are compared by pointer, not content. The cached overview keeps its list alive, so
    // a new list cannot reuse that address.
    if (auto it = cache.entries.find(key); it != cache.entries.end() && it->second.marks == marks &&
                                           now - it->second.at < kOverviewAge && it->second.overview->tasks == *tasks)
      return it->second.overview;
  }
  auto edges = collections::load_edges(root, id);
  if (!edges) return std::unexpected(to_error(edges.error()));
  auto ov = build_overview(std::move(*tasks), edges->doc.edges, id);
  // Loading and building run without the lock, so two callers may build the same overview; the
  // last one stored stays.
  std::unique_lock lk(cache.m);
  cache.entries[key] = OverviewEntry{ov, marks, now};
  return ov;
}

const Overview* Needs::other(const std::string& project) {
  auto it = others_.find(project);
  if (it == others_.end()) {
    auto loaded = load_overview_cached(root_, project);
    // A failed load is remembered as null and not retried by this object. The map's shared
    // ownership keeps the returned raw pointer valid even after the cache replaces its entry.
    it = others_.emplace(project, loaded ? *loaded : nullptr).first;
  }
  return it->second.get();
}

std::optional<std::string> Needs::unmet(const Overview::Elsewhere& need) {
  // Checked first, so text that is no project id is never used to load a project.
  if (!project::validate_id(need.project)) return std::nullopt;
  const Overview* o = other(need.project);
  std::string written = need.project + ":" + need.to;
  if (!o) return written;
  auto at = o->tree.at.find(need.to);
  if (at == o->tree.at.end()) return std::nullopt;
  const auto& t = (*o->tasks)[at->second]->task;
  const bool met = collections::is_container_kind(t.kind) ? all_done_task_states(o->tree.counts[at->second])
                                                          : status_code(t.status) == "done";
  if (met) return std::nullopt;
  return written;
}

Result<json::Value> task_states(const fs::path& root, std::string_view id) {
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(to_error(there.error().message));
  if (!*there) return std::unexpected(to_error("no such project: " + std::string(id)));
  auto got = load_overview_cached(root, id);
  if (!got) return std::unexpected(to_error(got.error()));
  // The reference relies on got holding its share until the function returns.
  const Overview& ov = **got;
  const auto& all = *ov.tasks;

  Needs needs(root);
  // Indexed like the task list and kept apart from the overview, which is const and shared with
  // other callers.
  std::vector<std::vector<std::string>> cross(all.size());
  for (const auto& d : ov.elsewhere)
    if (auto b = needs.unmet(d)) cross[d.from].push_back(std::move(*b));

  json::Object states;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& t = all[i]->task;
    TaskState s;
    s.ready = ov.candidate[i] && cross[i].empty();
    s.blocked_by = ov.blockers[i];
    s.blocked_by.insert(s.blocked_by.end(), cross[i].begin(), cross[i].end());
    if (collections::is_container_kind(t.kind)) {
      const auto& c = ov.tree.counts[i];
      // Order matters: with started at 1 and a blocker present, the container reads "doing", not
      // "blocked".
      s.derived_status = all_done_task_states(c) ? "done"
                         : c.started > 0         ? "doing"
                         : !s.blocked_by.empty() ? "blocked"
                                                 : "todo";
      s.done = c.done;
      s.total = c.total;
    }
    // A repeated id: the later task's state stands in the first one's place.
    if (ov.tree.at.find(t.id)->second == i)
      states.push_back(t.id, json::to_value(s));
    else
      states.set(t.id, json::to_value(s));
  }
  return json::Value(json::Object{{"states", json::Value(std::move(states))}});
}

}  // namespace rez::tasks
