/*
 * Builds the task tree in three passes: index the ids, settle each task's parent, then add every
 * plain task to the counts of the containers above it. The counting pass climbs only the parents
 * the second pass kept, so it meets no cycle.
 */
#include "project/collections/task_tree.hpp"

namespace rez::collections {

namespace {

constexpr int kParentSteps = 32;
// One more than the longest chain kept, so this bound does not cut a count short.
constexpr int kMaxAncestors = 33;

}  // namespace

bool is_container_kind(std::string_view k) { return k == "phase" || k == "epic" || k == "story"; }

TaskTree task_tree(const std::vector<v2_tasks::TaskPtr>& all) {
  TaskTree tree;
  tree.at.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) tree.at.emplace(all[i]->task.id, i);

  std::vector<std::ptrdiff_t> raw(all.size(), -1);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (const auto& p = all[i]->task.parent; p && !p->empty())
      if (auto it = tree.at.find(*p); it != tree.at.end() && it->second != i)
        raw[i] = static_cast<std::ptrdiff_t>(it->second);
  tree.parent.assign(all.size(), -1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (raw[i] < 0) continue;
    std::ptrdiff_t cur = raw[i];
    bool ok = true;
    int steps = 0;
    while (cur >= 0) {
      // A task hanging below a cycle never meets itself; the step limit ends its walk and drops
      // its link too.
      if (cur == static_cast<std::ptrdiff_t>(i) || ++steps > kParentSteps) {
        ok = false;
        break;
      }
      cur = raw[static_cast<std::size_t>(cur)];
    }
    if (ok) tree.parent[i] = raw[i];
  }

  tree.counts.assign(all.size(), {});
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& t = all[i]->task;
    // A task under a story under an epic is counted once in each.
    if (is_container_kind(t.kind) || t.kind == "question" || tree.parent[i] < 0) continue;
    const bool done = t.status == "done";
    const bool started = done || t.status == "doing" || t.status == "review";
    std::ptrdiff_t cur = tree.parent[i];
    for (int n = 0; cur >= 0 && n < kMaxAncestors; ++n) {
      const auto idx = static_cast<std::size_t>(cur);
      if (is_container_kind(all[idx]->task.kind)) {
        TaskTree::Counts& c = tree.counts[idx];
        ++c.total;
        if (done) ++c.done;
        if (started) ++c.started;
      }
      cur = tree.parent[idx];
    }
  }
  return tree;
}

}  // namespace rez::collections
