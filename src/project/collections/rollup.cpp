// The roll-up of phases, epics and stories: counts over every task below
// them and a derived status.
#include <map>
#include <string_view>
#include <unordered_map>

#include "project/collections/load.hpp"
#include "project/collections/views.hpp"

namespace rez::collections {

namespace {

constexpr int kParentSteps = 32;
constexpr int kMaxAncestors = 33;

bool is_parent_kind(std::string_view k) { return k == "phase" || k == "epic" || k == "story"; }

struct Counts {
  unsigned done = 0, total = 0, started = 0;
};

const json::Value* fields_kind(const json::Value& rec) {
  const json::Value* f = rec.find("fields");
  return f ? f->find("kind") : nullptr;
}

bool wants_rollup(const json::Value& rec) {
  const json::Value* k = fields_kind(rec);
  return k && k->is_string() && is_parent_kind(k->as_string());
}

}  // namespace

void apply_rollup(const std::filesystem::path& root, std::string_view project_id, json::Array& records,
                  TaskList tasks) {
  bool any = false;
  for (const auto& r : records) any = any || wants_rollup(r);
  if (!any) return;
  if (!tasks) {
    auto loaded = load_tasks_cached(root, project_id);
    if (!loaded) return;
    tasks = std::move(*loaded);
  }
  auto edge_doc = load_edges(root, project_id);
  if (!edge_doc) return;

  const auto& all = *tasks;
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) at.emplace(all[i]->task.id, i);

  // Each task's parent index, or -1 when it has none or the link is unusable
  // (a cycle through the task, or deeper than the walk allows).
  std::vector<std::ptrdiff_t> raw(all.size(), -1);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (const auto& p = all[i]->task.parent; p && !p->empty())
      if (auto it = at.find(*p); it != at.end() && it->second != i) raw[i] = static_cast<std::ptrdiff_t>(it->second);
  std::vector<std::ptrdiff_t> parent(all.size(), -1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (raw[i] < 0) continue;
    std::ptrdiff_t cur = raw[i];
    bool ok = true;
    int steps = 0;
    while (cur >= 0) {
      if (cur == static_cast<std::ptrdiff_t>(i)) {
        ok = false;
        break;
      }
      if (++steps > kParentSteps) {
        ok = false;
        break;
      }
      cur = raw[static_cast<std::size_t>(cur)];
    }
    if (ok) parent[i] = raw[i];
  }

  std::unordered_map<std::size_t, Counts> counts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& t = all[i]->task;
    if (is_parent_kind(t.kind) || t.kind == "question" || parent[i] < 0) continue;
    const bool done = t.status == "done";
    const bool started = done || t.status == "doing" || t.status == "review";
    std::ptrdiff_t cur = parent[i];
    for (int n = 0; cur >= 0 && n < kMaxAncestors; ++n) {
      const auto idx = static_cast<std::size_t>(cur);
      if (is_parent_kind(all[idx]->task.kind)) {
        Counts& c = counts[idx];
        ++c.total;
        if (done) ++c.done;
        if (started) ++c.started;
      }
      cur = parent[idx];
    }
  }

  // Open dependencies: edges from the item to a task that is not done.
  std::map<std::string, TaskList> elsewhere;
  auto is_done = [&](const edges::Edge& e) {
    if (e.to_project && *e.to_project != project_id) {
      auto it = elsewhere.find(*e.to_project);
      if (it == elsewhere.end()) {
        auto other = load_tasks_cached(root, *e.to_project);
        it = elsewhere.emplace(*e.to_project, other ? *other : nullptr).first;
      }
      if (!it->second) return false;
      for (const auto& t : *it->second)
        if (t->task.id == e.to) return t->task.status == "done";
      return false;
    }
    auto it = at.find(e.to);
    return it != at.end() && all[it->second]->task.status == "done";
  };
  auto blocked = [&](std::string_view id) {
    for (const auto& e : edge_doc->doc.edges)
      if (e.from == id && !is_done(e)) return true;
    return false;
  };

  for (auto& r : records) {
    if (!wants_rollup(r)) continue;
    json::Object* o = r.get_object();
    const json::Value* id = r.find("id");
    if (!o || !id || !id->is_string()) continue;
    auto it = at.find(id->as_string());
    if (it == at.end()) continue;
    Counts c;
    if (auto ci = counts.find(it->second); ci != counts.end()) c = ci->second;
    const char* status = c.total > 0 && c.done == c.total ? "done"
                         : c.started > 0                  ? "doing"
                         : blocked(id->as_string())       ? "blocked"
                                                          : "todo";
    o->set("derivedStatus", status);
    o->set("rollup", json::Value(json::Object{{"done", c.done}, {"total", c.total}}));
  }
}

}  // namespace rez::collections
