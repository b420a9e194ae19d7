#pragma once
// The live edges touching a node (not removed, neither end a removed node),
// with their provenance, ordered by rel, src, dst.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::node_edges {

enum class Dir : std::uint8_t { Out, In, Both };

// At most limit edges (0 is taken as 1); rels empty: every relation.
Result<std::vector<sqlite::StoredEdge>> neighbours(sqlite::Conn& c, std::string_view id, Dir dir,
                                                   const std::vector<std::string>& rels, std::uint64_t limit);

}  // namespace rez::node_edges
