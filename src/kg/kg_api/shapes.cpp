/*
 * Turns graph, store and traversal results into the shapes the routes answer with, and reads their
 * optional text parameters. The readers cannot refuse: a missing or unknown word becomes Both or
 * Hybrid, and a missing list is empty. node_view and group_nodes hand a store failure to the
 * caller, whereas query_vector_for turns each failure into "no vector" so that the search can
 * still run.
 */
#include "kg/kg_api/shapes.hpp"

#include <map>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "zid/embed/embed.hpp"

namespace rez::kg_api {

json::Value impact_subgraph(const graph::Graph& g, const traverse::ImpactOut& out) {
  std::map<std::string, graph::NodeLite> nodes;
  // The three lists are written in turn under the node's id, so a node found in several keeps the
  // copy of the last one: work over affected, affected over seeds. The ordered map also gives the
  // ascending ids.
  for (const auto& s : out.seeds) nodes.insert_or_assign(s.id, s);
  for (const auto& h : out.affected) nodes.insert_or_assign(h.node->id, *h.node);
  for (const auto& w : out.work) nodes.insert_or_assign(w.node.id, w.node);
  json::Array node_list, edges;
  for (const auto& [id, n] : nodes) node_list.push_back(json::to_value(n));
  // Both ends must be listed, otherwise the answer would hold an edge pointing at a node it does
  // not contain.
  for (const auto& e : g.edges())
    if (nodes.contains(e.from) && nodes.contains(e.to)) edges.push_back(json::to_value(e));
  json::Object o;
  o.push_back("nodes", json::Value(std::move(node_list)));
  o.push_back("edges", json::Value(std::move(edges)));
  // Looks at the hits alone: 1999 give false and 2000 give true, however many seeds and work items
  // there are.
  o.push_back("truncated", out.affected.size() >= 2000);
  o.push_back("totalNodes", static_cast<std::uint64_t>(nodes.size()));
  o.push_back("seeds", json::to_value(out.seeds));
  o.push_back("byDir", json::to_value(out.by_dir));
  o.push_back("byScope", json::to_value(out.by_scope));
  return json::Value(std::move(o));
}

Direction direction_param(const std::optional<std::string>& raw) {
  if (raw && *raw == "in") return Direction::In;
  if (raw && *raw == "out") return Direction::Out;
  return Direction::Both;
}

// For "a,,b," the pieces are "a", "", "b" and, after the last comma, "" again; the empty ones are
// dropped, leaving {"a", "b"}.
std::vector<std::string> comma_list(const std::optional<std::string>& raw) {
  std::vector<std::string> out;
  if (!raw) return out;
  std::string_view rest = *raw;
  while (true) {
    auto at = rest.find(',');
    std::string_view piece = text::trim(rest.substr(0, at));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would leave `rest`
    // unchanged and the loop without an end.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

SearchMode search_mode(const std::optional<std::string>& raw) {
  if (raw && *raw == "lexical") return SearchMode::Lexical;
  if (raw && *raw == "vector") return SearchMode::Vector;
  return SearchMode::Hybrid;
}

const json::Record<NodeNeighbor>& NodeNeighbor::json_record() {
  static const auto r = json::record<NodeNeighbor>("NodeNeighbor", json::field("rel", &NodeNeighbor::rel),
                                                   json::field("dir", &NodeNeighbor::dir),
                                                   json::field("node", &NodeNeighbor::node));
  return r;
}

const json::Record<NodeView>& NodeView::json_record() {
  static const auto r = json::record<NodeView>("NodeView", json::field("node", &NodeView::node),
                                               json::field("chunks", &NodeView::chunks),
                                               json::field("neighbors", &NodeView::neighbors));
  return r;
}

Result<NodeView> node_view(graph_store::GraphStore& store, const graph::Graph& g, const std::string& id) {
  constexpr std::size_t kNeighbors = 200;
  auto node = store.node(id);
  if (!node) return std::unexpected(std::move(node.error()));
  // The outer Result reports a store failure; an empty inner value means the store answered and
  // has no such node.
  if (!*node) return fail("no such kg node: " + id);
  auto chunks = store.chunks_of(id);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  NodeView view{std::move(**node), std::move(*chunks), {}};
  for (const graph::Reached& r : g.neighbourhood({id}, 1, {}, kNeighbors)) {
    const graph::NodeLite* other = g.node(r.id);
    if (!other) continue;
    for (const graph::ReachedVia& via : r.via) {
      // The walk's limit counts nodes, but each node is pushed once per linking edge, so the
      // entries need their own check: 150 neighbours with two edges each would make 300 entries
      // and stop at 200.
      if (view.neighbors.size() >= kNeighbors) return view;
      view.neighbors.push_back(NodeNeighbor{via.rel, via.outgoing ? "out" : "in", *other});
    }
  }
  return view;
}

std::optional<search::VectorIn> query_vector_for(const embed::KgSettings& settings, graph_store::GraphStore& store,
                                                 const search::SearchRequest& req) {
  // The tests run in this order so that no embedder is asked for when the search needs no vector
  // or the store has none to compare with.
  if (req.mode == search::Mode::Lexical) return std::nullopt;
  auto present = store.presence(settings.model);
  if (!present || !present->vectors) return std::nullopt;
  auto embedder = embed::embed_texts_local(settings);
  if (!embedder) return std::nullopt;
  auto vec = embed::query_vector(**embedder, req.q);
  if (!vec) return std::nullopt;
  return search::VectorIn{(*embedder)->model(), std::move(*vec), std::nullopt, settings.model};
}

Result<NodeGroups> group_nodes(graph_store::GraphStore& store, const std::vector<graph::NodeLite>& nodes,
                               std::string_view by) {
  NodeGroups out;
  std::set<std::string> names;
  // The set lists each group once and in order, whatever the order of the nodes. The name goes
  // into it first because the next line moves `group` away.
  auto put = [&](const std::string& id, std::string group) {
    names.insert(group);
    out.node_groups.push_back(id, std::move(group));
  };
  if (by == "dir") {
    for (const auto& n : nodes)
      if (auto path = graph::origin_text(n.origin, "path")) put(n.id, graph::dir_of(*path));
  } else if (by == "scope") {
    // The scope sits in the props, which are read from the full nodes, so these are fetched in one
    // store call; "dir" manages with the origin already at hand.
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n.id);
    auto full = store.nodes(ids);
    if (!full) return std::unexpected(std::move(full.error()));
    for (const auto& n : *full)
      if (const json::Value* scope = n.props.find("scope"); scope && scope->is_string()) put(n.id, scope->as_string());
  }
  for (const auto& name : names) out.groups.push_back(json::Object{{"id", name}, {"label", name}});
  return out;
}

}  // namespace rez::kg_api

REZ_JSON_RECORD(rez::kg_api::NodeNeighbor);
REZ_JSON_RECORD(rez::kg_api::NodeView);
