#pragma once
// The answer-shaping pieces of the knowledge-graph routes: the subgraph of
// an impact and the graph and search routes' small parameter readers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/embed/settings.hpp"
#include "zid/graph_store/graph_store.hpp"
#include "zid/search/search.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::kg_api {

// The seeds', hits' and work items' nodes (each id once, ascending), the
// graph's edges between them in edge order, `truncated` when the walk hit
// its 2000 cap, `totalNodes`, then `seeds`, `byDir` and `byScope`.
json::Value impact_subgraph(const graph::Graph& g, const traverse::ImpactOut& out);

enum class Direction { In, Out, Both };
// Exactly "in" or "out"; anything else both.
Direction direction_param(const std::optional<std::string>& raw);
// Split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> comma_list(const std::optional<std::string>& raw);
enum class SearchMode { Lexical, Vector, Hybrid };
// Exactly "lexical" or "vector"; anything else hybrid.
SearchMode search_mode(const std::optional<std::string>& raw);

// One neighbour of the node view: the edge's relation, "out" when the edge
// leaves the asked node, else "in", and the node at its other end.
struct NodeNeighbor {
  std::string rel, dir;
  graph::NodeLite node;
  static const json::Record<NodeNeighbor>& json_record();
};

struct NodeView {
  model::Node node;
  std::vector<model::Chunk> chunks;
  std::vector<NodeNeighbor> neighbors;
  static const json::Record<NodeView>& json_record();
};

// The node, its chunks and the nodes one link away, once per linking edge,
// at most 200 entries (a hub stays a small answer); "no such kg node: <id>"
// when the store lacks it.
Result<NodeView> node_view(graph_store::GraphStore& store, const graph::Graph& g, const std::string& id);

// The query's embedding for a search that is not lexical, when the store
// holds vectors of the configured model and the embedder answers: named by
// the embedder's model, matched against the configured model's vectors.
// None otherwise; the search then runs without its vector list.
std::optional<search::VectorIn> query_vector_for(const embed::KgSettings& settings, graph_store::GraphStore& store,
                                                 const search::SearchRequest& req);

// A subgraph's nodes grouped: "dir" by the folder of each node's origin
// path (the text before its last "/", "." without one), "scope" by the
// text `scope` of each node's props as the store holds them; nodes without
// one get no group; any other word gives none. `groups` lists each group
// once as {id, label} in byte order; `nodeGroups` maps node ids to groups.
struct NodeGroups {
  json::Array groups;
  json::Object node_groups;
};
Result<NodeGroups> group_nodes(graph_store::GraphStore& store, const std::vector<graph::NodeLite>& nodes,
                               std::string_view by);

}  // namespace rez::kg_api
