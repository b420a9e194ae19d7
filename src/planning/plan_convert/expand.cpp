/*
 * Turns dependencies between items at any level of a task tree into dependencies between leaf
 * tasks. expand_edges loads a project's tasks and edges, builds the map from parent to children
 * and passes both on; a failed load ends it with a Store error. expand_edges_over works on memory
 * alone and pairs the leaves that expand_to_leaves finds under both ends of an edge.
 */
#include "planning/plan_convert/expand.hpp"

#include <set>
#include <tuple>

#include "planning/plan_convert/plan.hpp"
#include "project/collections/load.hpp"

namespace rez::plan_convert {

std::vector<std::string> expand_to_leaves(const Children& children, std::string_view id) {
  std::vector<std::string> out;
  std::vector<std::string> stack{std::string(id)};
  std::set<std::string, std::less<>> seen;
  while (!stack.empty()) {
    std::string at = std::move(stack.back());
    stack.pop_back();
    // Ids are marked when taken, so one reached by two ways is expanded once and a cycle ends: an
    // id that is its own child is dropped on the second visit and gives no leaf.
    if (!seen.insert(at).second) continue;
    auto kids = children.find(at);
    if (kids != children.end() && !kids->second.empty()) {
      // Pushed in task order: the last child is taken next.
      for (const auto& c : kids->second) stack.push_back(c);
      continue;
    }
    out.push_back(std::move(at));
  }
  return out;
}

std::vector<edges::Edge> expand_edges_over(const Children& children, std::string_view project_id,
                                           const std::vector<edges::Edge>& edges) {
  std::vector<edges::Edge> out;
  std::set<std::tuple<std::string, std::string, std::optional<std::string>>> made;
  for (const auto& e : edges) {
    if (e.type != "depends_on") continue;
    const bool cross = e.to_project && *e.to_project != project_id;
    const std::vector<std::string> targets = cross ? std::vector<std::string>{e.to} : expand_to_leaves(children, e.to);
    for (const auto& s : expand_to_leaves(children, e.from))
      for (const auto& t : targets) {
        // Equal ids in two projects are different tasks, so this applies to local pairs only.
        if (!cross && s == t) continue;
        if (!made.emplace(s, t, e.to_project).second) continue;
        edges::Edge x = e;
        x.from = s;
        x.to = t;
        out.push_back(std::move(x));
      }
  }
  return out;
}

Result<std::vector<edges::Edge>, api::RecordError> expand_edges(const std::filesystem::path& root,
                                                                std::string_view project_id) {
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return refuse(api::RecordError::Kind::Store, tasks.error());
  // Collected first, so a child may come before its parent. A parent that is not among the tasks
  // is ignored.
  std::set<std::string, std::less<>> ids;
  for (const auto& t : **tasks) ids.insert(t->task.id);
  Children children;
  for (const auto& t : **tasks)
    if (t->task.parent && ids.contains(*t->task.parent)) children[*t->task.parent].push_back(t->task.id);
  auto edges = collections::load_edges(root, project_id);
  if (!edges) return refuse(api::RecordError::Kind::Store, edges.error());
  return expand_edges_over(children, project_id, edges->doc.edges);
}

}  // namespace rez::plan_convert
