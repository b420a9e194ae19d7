/*
 * Indexes a flat list of nodes by id and by parent, then answers the tree's questions from those
 * two indexes. The upward walk looks up one parent id after another, while the downward walk keeps
 * its own stack over the child lists. Subtree membership, the check of a move and the choice of
 * projects for an operation are built on these walks. Both walks carry a set of ids already met
 * and a depth limit, so a loop in the list cannot keep them running.
 */
#include "project/project_tree/graph.hpp"

#include <unordered_set>

namespace rez::project_tree {

Graph::Graph(std::span<const Node> nodes) : nodes_(nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Plain assignment lets a later node with the same id replace the earlier index.
    by_id_[nodes[i].id] = i;
    // A project naming itself as its parent is nobody's child.
    if (nodes[i].parent && *nodes[i].parent != nodes[i].id) children_[*nodes[i].parent].push_back(i);
  }
}

std::optional<std::size_t> Graph::find(std::string_view id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::size_t> Graph::ancestors(std::string_view id) const {
  std::vector<std::size_t> out;
  auto cur = find(id);
  if (!cur) return out;
  // Seeded with the start, so a loop back to it ends the walk: with a under b and b under a, the
  // ancestors of a are just b.
  std::unordered_set<std::string_view> seen{id};
  for (int step = 0; step < kMaxDepth; ++step) {
    const Node& n = nodes_[*cur];
    if (!n.parent || *n.parent == n.id) break;
    auto up = find(*n.parent);
    if (!up || !seen.insert(*n.parent).second) break;
    out.push_back(*up);
    cur = up;
  }
  return out;
}

std::vector<Descendant> Graph::descendants(std::string_view id) const {
  std::vector<Descendant> out;
  std::unordered_set<std::string_view> seen{id};
  struct Frame {
    const std::vector<std::size_t>* kids;
    std::size_t next;
    int depth;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::string_view at, int depth) {
    // A project at depth 32 is still listed by the loop below, but no frame is opened for its
    // children.
    if (depth >= kMaxDepth) return;
    // The frame points at the list inside children_. This const method never changes the map, so
    // the pointer holds even when the stack itself grows and moves its frames.
    if (auto k = children_.find(at); k != children_.end()) stack.push_back({&k->second, 0, depth});
  };
  enter(id, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.kids->size()) {
      stack.pop_back();
      continue;
    }
    // The position advances before a child is entered, so the frame resumes at the next sibling
    // once that child's subtree is done.
    const std::size_t k = (*f.kids)[f.next++];
    const int depth = f.depth + 1;
    if (!seen.insert(nodes_[k].id).second) continue;
    out.push_back({k, depth});
    enter(nodes_[k].id, depth);  // may move the stack: f is not used after this
  }
  return out;
}

bool Graph::is_descendant(std::string_view id, std::string_view other) const {
  for (const Descendant& d : descendants(id))
    if (nodes_[d.index].id == other) return true;
  return false;
}

Status check_new_parent(const Graph& g, std::string_view id, std::optional<std::string_view> parent) {
  const std::string p(parent.value_or(""));
  if (!g.find(id)) return fail("no such project: " + std::string(id));
  if (!parent) return {};
  if (*parent == id) return fail("project '" + std::string(id) + "' cannot be its own parent");
  if (!g.find(*parent)) return fail("no such project: " + p + " (the parent must be an existing project)");
  // Walks down from the project to be moved: hanging it under something in its own subtree would
  // close a loop.
  if (g.is_descendant(id, *parent))
    return fail("'" + p + "' is inside '" + std::string(id) + "' \u2014 making it the parent would create a cycle; move '" +
                p + "' out first");
  return {};
}

std::vector<std::string> collect(const Graph& g, std::string_view id, TreeScope scope) {
  std::vector<std::string> out;
  switch (scope) {
    case TreeScope::Own:
      out.emplace_back(id);
      break;
    case TreeScope::Subtree:
      // The id goes in without a lookup, so an unknown id gives a list of just itself. Archived
      // descendants stay in; the archived flag counts only for All.
      out.emplace_back(id);
      for (const Descendant& d : g.descendants(id)) out.emplace_back(g.nodes()[d.index].id);
      break;
    case TreeScope::All:
      for (const Node& n : g.nodes())
        if (!n.archived) out.emplace_back(n.id);
      break;
  }
  return out;
}

}  // namespace rez::project_tree
