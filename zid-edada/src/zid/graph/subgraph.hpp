#pragma once
// The graph view of a project's in-memory graph: the part a lens and a few
// filters let through, either the whole graph ranked by degree or the
// breadth-first neighbourhood of one centre node, with the links among the
// nodes returned. It only reads the graph.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "zid/graph/graph.hpp"

namespace rez::graph {

enum class Direction { In, Out, Both };

struct SubgraphQuery {
  // A lens the registry does not know applies none.
  std::string lens = "all";
  std::vector<std::string> kinds, sources;  // empty: no filter
  std::optional<std::string> center;        // none: the whole graph
  // A status word: nodes of its class when it has one, else no filter.
  std::optional<std::string> status;
  // A prefix of the node's origin path; a node without one has "".
  std::optional<std::string> path;
  std::uint64_t limit = 400;  // 0 acts as 1, above 1500 as 1500
  Direction direction = Direction::Both;
  std::uint8_t depth = 1;  // above 3 acts as 3; 0 gives the centre alone
};

struct Subgraph {
  std::vector<NodeLite> nodes;
  std::vector<model::Edge> edges;
  bool truncated = false;       // more nodes qualified than were returned
  std::uint64_t total_nodes = 0;  // how many qualified before the limit
  static const json::Record<Subgraph>& json_record();
};

// Without a centre: the nodes that pass, by degree (out + in links), then
// id. With one: the centre (unfiltered, when the graph has it) and what the
// walk reaches through nodes that pass, by hop, then id. Either way the
// graph's links with both ends kept, of the lens's relations when it has
// some, in the graph's order.
Subgraph subgraph(const Graph& g, const SubgraphQuery& q);

}  // namespace rez::graph
