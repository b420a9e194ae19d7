#pragma once
// The parent links of the projects as one graph, and the walks every tree
// question makes over it. Any list of projects may break the tree's rules
// (documents are also written by hand): every walk stops at a self-link, a
// missing parent or a project it met already, and goes at most 32 levels.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result/result.hpp"

namespace rez::project_tree {

// How far up an ancestor walk goes, and how deep descendants are listed.
inline constexpr int kMaxDepth = 32;

// One project as the tree sees it. The texts must outlive the graph.
struct Node {
  std::string_view id;
  std::optional<std::string_view> parent;
  bool archived = false;
};

struct Descendant {
  std::size_t index;  // into the node list
  int depth;          // 1 for a child
};

class Graph {
 public:
  explicit Graph(std::span<const Node> nodes);

  // The node of the id; the later of two with the same id.
  std::optional<std::size_t> find(std::string_view id) const;
  // Nearest parent first, at most kMaxDepth.
  std::vector<std::size_t> ancestors(std::string_view id) const;
  // Depth first, children in list order, each project once, down to depth
  // kMaxDepth (whose children are not visited). Archived projects count.
  std::vector<Descendant> descendants(std::string_view id) const;
  // Whether `other` is among the descendants of `id`.
  bool is_descendant(std::string_view id, std::string_view other) const;

  std::span<const Node> nodes() const { return nodes_; }

 private:
  std::span<const Node> nodes_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> children_;
};

// The refusals of a move, in this order: the project is missing ("no such
// project: <id>"); it would be its own parent; the parent is missing ("... (the
// parent must be an existing project)"); the parent is inside the project's
// subtree. Removing the parent only needs the project to exist.
Status check_new_parent(const Graph& g, std::string_view id, std::optional<std::string_view> parent);

// What an operation covers: the project alone, the project and its
// descendants, or every project that is not archived.
enum class TreeScope { Own, Subtree, All };

std::vector<std::string> collect(const Graph& g, std::string_view id, TreeScope scope);

}  // namespace rez::project_tree
