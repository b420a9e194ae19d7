// The roll-up of phases, epics and stories: counts over every task below
// them and a derived status.
#include <map>
#include <string_view>
#include <unordered_map>

#include "project/collections/load.hpp"
#include "project/collections/task_tree.hpp"
#include "project/collections/views.hpp"

namespace rez::collections {

namespace {

const json::Value* fields_kind(const json::Value& rec) {
  const json::Value* f = rec.find("fields");
  return f ? f->find("kind") : nullptr;
}

bool wants_rollup(const json::Value& rec) {
  const json::Value* k = fields_kind(rec);
  return k && k->is_string() && is_container_kind(k->as_string());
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
  const TaskTree tree = task_tree(all);
  const auto& at = tree.at;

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
    const TaskTree::Counts& c = tree.counts[it->second];
    const char* status = c.total > 0 && c.done == c.total ? "done"
                         : c.started > 0                  ? "doing"
                         : blocked(id->as_string())       ? "blocked"
                                                          : "todo";
    o->set("derivedStatus", status);
    o->set("rollup", json::Value(json::Object{{"done", c.done}, {"total", c.total}}));
  }
}

}  // namespace rez::collections
