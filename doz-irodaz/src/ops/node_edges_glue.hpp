/*
 * Passes a neighbour query on to the edge reader, translating the direction into that reader's own
 * enum on the way.
 */
#pragma once
// The neighbour list's edges in the route's direction words.
#include "ops/ops.hpp"
#include "zid/node_edges/node_edges.hpp"

namespace rez::ops {

inline Result<std::vector<sqlite::StoredEdge>> neighbour_edges(sqlite::Conn& c, std::string_view id, Direction d,
                                                               const std::vector<std::string>& rels,
                                                               std::uint64_t limit) {
  // Both is the fallback arm, so a value later added to Direction would be read as Both until it
  // gets its own case.
  const node_edges::Dir dir = d == Direction::Out  ? node_edges::Dir::Out
                              : d == Direction::In ? node_edges::Dir::In
                                                   : node_edges::Dir::Both;
  return node_edges::neighbours(c, id, dir, rels, limit);
}

}  // namespace rez::ops
