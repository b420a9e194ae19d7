/*
 * Cuts a view out of the graph: it picks nodes, orders them, applies the limit, then adds the
 * edges that run between the nodes kept. Without a centre the nodes are filtered and ranked by
 * degree; with one, a breadth-first walk collects them and the hop count ranks them. Both ways
 * share one filter, built from the lens and the query, and both count the nodes before cutting,
 * which gives the total and the truncated flag.
 */
#include "zid/graph/subgraph.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "base/json/record.hpp"

namespace rez::graph {

// Built on the first call and shared afterwards. The fields are listed in the order they are
// written, and `total_nodes` goes out as "totalNodes".
const json::Record<Subgraph>& Subgraph::json_record() {
  static const auto r = json::record<Subgraph>(
      "Subgraph", json::field("nodes", &Subgraph::nodes), json::field("edges", &Subgraph::edges),
      json::field("truncated", &Subgraph::truncated), json::field("totalNodes", &Subgraph::total_nodes));
  return r;
}

namespace {

// An empty list holds nothing here, so callers test for emptiness first when empty means no
// filter.
bool subgraph_holds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The node filter of the view, the lens's kinds first.
struct SubgraphFilter {
  std::vector<std::string> lens_kinds, lens_rels;
  // A reference: the query must outlive the filter.
  const SubgraphQuery& q;
  std::optional<registry::StatusGroup> status;

  explicit SubgraphFilter(const SubgraphQuery& query) : q(query) {
    if (const registry::Lens* lens = registry::lens(q.lens)) {
      lens_kinds = lens->kinds;
      lens_rels = lens->rels;
    }
    if (q.status) status = status_class(q.status);
  }
  bool passes(const NodeLite& n) const {
    if (!lens_kinds.empty() && !subgraph_holds(lens_kinds, n.kind)) return false;
    if (!q.kinds.empty() && !subgraph_holds(q.kinds, n.kind)) return false;
    if (status && status_class(n.status) != status) return false;
    if (!q.sources.empty() && !subgraph_holds(q.sources, n.source)) return false;
    // With the prefix "src/", "src/a.ts" passes and "lib/b.ts" does not; a node without a path
    // fails any prefix but the empty one.
    if (q.path && !origin_text(n.origin, "path").value_or("").starts_with(*q.path)) return false;
    return true;
  }
  bool follows(std::string_view rel) const { return lens_rels.empty() || subgraph_holds(lens_rels, rel); }
};

}  // namespace

Subgraph subgraph(const Graph& g, const SubgraphQuery& q) {
  const SubgraphFilter f(q);
  const std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(q.limit, 1, 1500));
  Subgraph out;
  std::vector<const NodeLite*> kept;
  if (!q.center) {
    std::vector<std::pair<std::size_t, const NodeLite*>> ranked;
    // The degree counts links of every relation, those the lens does not follow included.
    for (const auto& [id, n] : g.nodes())
      if (f.passes(n)) ranked.emplace_back(g.links(id, true).size() + g.links(id, false).size(), &n);
    // The node map is in id order already: a stable sort by degree keeps it
    // among equals.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out.total_nodes = ranked.size();
    for (std::size_t k = 0; k < ranked.size() && k < limit; ++k) kept.push_back(ranked[k].second);
  } else {
    const unsigned depth = std::min<unsigned>(q.depth, 3);
    std::map<std::string, unsigned, std::less<>> visited;
    // The centre goes in at hop 0 without passing the filter. When the graph lacks it, the
    // frontier below has no links and the result is empty.
    if (g.node(*q.center)) visited.emplace(*q.center, 0);
    std::vector<std::string> frontier{*q.center};
    for (unsigned h = 1; h <= depth; ++h) {
      std::vector<std::string> next;
      for (const std::string& at : frontier) {
        for (bool outgoing : {true, false}) {
          if (outgoing ? q.direction == Direction::In : q.direction == Direction::Out) continue;
          for (const Link& l : g.links(at, outgoing)) {
            if (!f.follows(l.rel) || visited.contains(l.other)) continue;
            const NodeLite* n = g.node(l.other);
            // A node that fails is not put in the next frontier, so nothing is reached through it.
            if (!n || !f.passes(*n)) continue;
            visited.emplace(l.other, h);
            next.push_back(l.other);
          }
        }
      }
      if (next.empty()) break;
      frontier = std::move(next);
    }
    // The limit does not shorten the walk, so this counts every node reached, the centre included.
    out.total_nodes = visited.size();
    std::vector<std::pair<unsigned, const NodeLite*>> ranked;
    for (const auto& [id, hop] : visited) ranked.emplace_back(hop, g.node(id));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < ranked.size() && k < limit; ++k) kept.push_back(ranked[k].second);
  }
  out.truncated = out.total_nodes > limit;
  // The views point at ids held by the graph, so they stay valid while `out.nodes` grows and moves
  // its copies.
  std::set<std::string_view> ids;
  for (const NodeLite* n : kept) {
    ids.insert(n->id);
    out.nodes.push_back(*n);
  }
  // Dangling edges drop out here, because a missing end is never among the kept ids.
  for (const model::Edge& e : g.edges())
    if (ids.contains(e.from) && ids.contains(e.to) && f.follows(e.rel)) out.edges.push_back(e);
  return out;
}

}  // namespace rez::graph

REZ_JSON_RECORD(rez::graph::Subgraph);
