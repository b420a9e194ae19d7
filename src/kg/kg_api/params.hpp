#pragma once
// The decoded queries of the graph view and the search route (queries.hpp),
// normalised: defaults, clamps and comma lists.
#include <optional>
#include <string>
#include <vector>

#include "kg/kg_api/queries.hpp"
#include "zid/graph/subgraph.hpp"
#include "zid/search/search.hpp"

namespace rez::kg_api {

struct GraphParams {
  // lens "all"; limit 400 (250 for the lens "code") within 1..1500; depth 1,
  // at most 3.
  graph::SubgraphQuery view;
  // None when absent, empty or "none".
  std::optional<std::string> group_by;
  // Exactly "impact": the impact view of `paths` against `base`, depth 2
  // (0 acts as 1, at most 3).
  bool impact = false;
  std::vector<std::string> paths;
  std::optional<std::string> base;
  std::uint8_t impact_depth = 2;
};
GraphParams graph_params(const KgGraphQuery& q);

// lens "all"; limit 20 within 1..100; expand 1, at most 2; perNode 1 (2 for
// the lens "code") within 1..5; the mode word, hybrid unless exactly
// "lexical" or "vector".
search::SearchRequest search_params(const KgSearchQuery& q);

}  // namespace rez::kg_api
