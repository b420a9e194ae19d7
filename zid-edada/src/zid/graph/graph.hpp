#pragma once
// Graph: a project's knowledge graph in memory, built once from a store's
// snapshot and then only read. Nodes are kept by id (a later node of an id
// replaces the earlier one); every edge whose two ends are nodes gives a
// link out of its `from` and into its `to`, in edge order; an edge whose end
// is missing stays in `edges` and gives no link. Edges are found by their
// key "from|rel|to".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/registry/registry.hpp"

namespace rez::graph {

// The node as the graph holds it: id, kind, family, title, summary, status,
// source, origin, updatedAt.
using NodeLite = model::NodeRow;

struct Link;
// The links of one node, leaving it and entering it, and the node's place
// among the nodes that have links (0 .. linked_count() - 1).
struct Adjacent {
  std::vector<Link> out, in;
  std::uint32_t index = 0;
};

// A link carries what a walk asks of its edge (the edge found by the key
// "from|rel|to"), so a walk never looks the edge up again.
struct Link {
  std::string rel, other;
  float weight = 1.0f;
  bool ambiguous = false;  // the edge's props say `ambiguous` is true
  // The edge's props member `confidence` when it is a text; none when it
  // is not, or no edge has the link's key.
  const std::string* confidence = nullptr;
  const NodeLite* node = nullptr;  // the node at `other`
  const Adjacent* far = nullptr;   // the links of the node at `other`
};

// One step that reached a node: the relation, the node of the previous
// depth, and whether the link was followed in its own direction.
struct ReachedVia {
  std::string rel, from;
  bool outgoing = true;
};
struct Reached {
  std::string id;
  std::vector<ReachedVia> via;
  std::uint8_t depth = 1;
};
// Which reached nodes count: relations (empty: all), kinds (empty: all),
// and when a status class is wanted, nodes whose status falls in it.
struct NodeFilter {
  std::vector<std::string> rels, kinds;
  std::optional<registry::StatusGroup> status;
};

class Graph {
 public:
  static std::shared_ptr<const Graph> build(std::vector<NodeLite> nodes, std::vector<model::Edge> edges);

  const NodeLite* node(std::string_view id) const;
  // The node's links leaving it (outgoing) or entering it; empty for an id
  // that has none.
  const std::vector<Link>& links(std::string_view id, bool outgoing) const;
  // The links of a node and its place; none for a node without links.
  const Adjacent* adjacent(std::string_view id) const;
  std::size_t linked_count() const { return links_.size(); }
  // The links of the node a link leads to, without looking its id up.
  static const std::vector<Link>& links(const Link& to, bool outgoing);
  // True only when the edge exists and its props say `ambiguous` is the
  // boolean true.
  bool edge_ambiguous(std::string_view from, std::string_view rel, std::string_view to) const;
  // The edge's props member `confidence` when it is a text.
  std::optional<std::string> edge_confidence(std::string_view from, std::string_view rel, std::string_view to) const;
  // (nodes, edges handed to the build, dangling ones included).
  // The nodes around the seeds, level by level, both directions; seeds are
  // never reached; by depth, then id; at most `limit`.
  std::vector<Reached> neighbourhood(const std::vector<std::string>& seeds, std::uint8_t depth,
                                     const NodeFilter& filter, std::size_t limit) const;
  std::pair<std::size_t, std::size_t> counts() const { return {nodes_.size(), edges_.size()}; }

  // The symbol nodes by name (their props `name`, else their title) and by
  // that name lower-cased, each list in id order. Names are not part of the
  // node as the graph holds it: the first ask loads them with `load` (the
  // full nodes of the given ids, in any order) and the graph keeps them
  // for its life, a load failure aside (answered, and asked again next
  // time).
  struct SymbolNames {
    std::map<std::string, std::vector<std::string_view>, std::less<>> exact, lower;
  };
  using NameLoader = std::function<Result<std::vector<model::Node>>(const std::vector<std::string>& ids)>;
  Result<const SymbolNames*> symbol_names(const NameLoader& load) const;

  const std::map<std::string, NodeLite, std::less<>>& nodes() const { return nodes_; }
  const std::vector<model::Edge>& edges() const { return edges_; }

 private:
  const model::Edge* edge(std::string_view from, std::string_view rel, std::string_view to) const;

  std::map<std::string, NodeLite, std::less<>> nodes_;
  std::map<std::string, Adjacent, std::less<>> links_;
  std::map<std::string, std::size_t, std::less<>> edge_index_;
  std::vector<model::Edge> edges_;
  mutable std::mutex names_mu_;
  mutable std::unique_ptr<SymbolNames> names_;  // under names_mu_
};

// The origin member under `key` when origin is an object and the member a
// text.
std::optional<std::string> origin_text(const json::Value& origin, std::string_view key);
// The origin member as a signed integer when it is an integer that fits.
std::optional<std::int64_t> origin_int(const json::Value& origin, std::string_view key);
// "kind:key".
std::string node_id(std::string_view kind, std::string_view key);
// The text before the last "/", or "." when there is none or it is the
// first byte.
std::string dir_of(std::string_view path);
// The part of an id before its first ":", the whole id without one.
std::string_view id_kind(std::string_view id);
bool is_inferred(const std::optional<std::string>& confidence);
// The class of a status: done, pending or closed by the registry's lists
// (looked up in that order, after lower-casing); none for no status and
// for a word in no list.
std::optional<registry::StatusGroup> status_class(const std::optional<std::string>& status);
// Whether a status is in the registry's closed list, after lower-casing.
bool status_closed(const std::optional<std::string>& status);

}  // namespace rez::graph
