/*
 * Turns decoded queries into the requests of the graph and search libraries: defaults filled in,
 * numbers pulled into range, comma lists split and words mapped to enums. Neither function refuses
 * anything; what cannot be decoded has to be turned away before.
 */
#include "kg/kg_api/params.hpp"

#include <algorithm>
#include <cstdint>

#include "kg/kg_api/shapes.hpp"

namespace rez::kg_api {

GraphParams graph_params(const KgGraphQuery& q) {
  GraphParams p;
  graph::SubgraphQuery& v = p.view;
  v.lens = q.lens.value_or("all");
  v.center = q.center;
  // Has no lower bound: a depth of 0 stays 0 here, while `impact_depth` below raises the same 0 to
  // 1.
  v.depth = std::min<std::uint8_t>(q.depth.value_or(1), 3);
  v.kinds = comma_list(q.kinds);
  v.status = q.status;
  v.sources = comma_list(q.source);
  v.path = q.path;
  // Needs `v.lens` set above, as the default depends on it. A given limit beats the lens: "code"
  // with 12 gives 12.
  v.limit = std::clamp<std::uint64_t>(q.limit.value_or(v.lens == "code" ? 250 : 400), 1, 1500);
  switch (direction_param(q.direction)) {
    case Direction::In: v.direction = graph::Direction::In; break;
    case Direction::Out: v.direction = graph::Direction::Out; break;
    case Direction::Both: v.direction = graph::Direction::Both; break;
  }
  if (q.group_by && !q.group_by->empty() && *q.group_by != "none") p.group_by = q.group_by;
  p.impact = q.mode && *q.mode == "impact";
  p.paths = comma_list(q.paths);
  p.base = q.base;
  p.impact_depth = std::clamp<std::uint8_t>(q.depth.value_or(2), 1, 3);
  return p;
}

search::SearchRequest search_params(const KgSearchQuery& q) {
  search::SearchRequest r;
  r.q = q.q;
  r.lens = q.lens.value_or("all");
  r.kinds = comma_list(q.kinds);
  r.families = comma_list(q.families);
  r.status = q.status;
  r.source = comma_list(q.source);
  r.path = q.path;
  r.limit = std::clamp<std::uint64_t>(q.limit.value_or(20), 1, 100);
  r.expand = std::min<std::uint8_t>(q.expand.value_or(1), 2);
  switch (search_mode(q.mode)) {
    case SearchMode::Lexical: r.mode = search::Mode::Lexical; break;
    case SearchMode::Vector: r.mode = search::Mode::Vector; break;
    case SearchMode::Hybrid: r.mode = search::Mode::Hybrid; break;
  }
  r.per_node = std::clamp<std::uint8_t>(q.per_node.value_or(r.lens == "code" ? 2 : 1), 1, 5);
  return r;
}

}  // namespace rez::kg_api
