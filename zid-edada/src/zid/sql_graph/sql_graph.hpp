#pragma once
// Graph reads of one project's store: live node and edge counts, a node's
// edges by direction, and the neighbours of seed nodes within a depth.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/registry/registry.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::sql_graph {

struct DirEdge {
  std::string rel, other;
  float weight = 1.0f;
};

struct NeighbourFilter {
  std::set<std::string> rels, kinds;  // empty: any
  std::optional<registry::StatusGroup> status;
};

struct ViaEdge {
  std::string rel, other;
  bool out = true;  // the edge points from other to the neighbour
  bool operator==(const ViaEdge&) const = default;
};

struct Neighbour {
  std::string id;
  std::uint8_t depth = 1;
  std::vector<ViaEdge> vias;
};

Result<std::pair<std::uint64_t, std::uint64_t>> counts(sqlite_store::GraphStore& s);
Result<std::vector<DirEdge>> edges_dir(sqlite_store::GraphStore& s, std::string_view id, bool out);
// Reached nodes (seeds left out) by depth then id, at most `limit`, each
// with the edges that reach it from one step nearer.
Result<std::vector<Neighbour>> neighbors(sqlite_store::GraphStore& s, const std::vector<std::string>& seeds,
                                                      std::uint8_t depth, const NeighbourFilter& filter,
                                                      std::uint64_t limit);

}  // namespace rez::sql_graph
