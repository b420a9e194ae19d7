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

#include "base/json/record_fwd.hpp"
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

struct SubgraphBody {
  std::string lens = "all";
  std::optional<std::string> center;
  std::uint8_t depth = 1;
  std::string direction = "both";
  std::vector<std::string> kinds;
  std::optional<std::string> status;
  std::vector<std::string> source;
  std::optional<std::string> path_prefix;
  std::uint64_t limit = 300;
  static const json::Record<SubgraphBody>& json_record();
};

struct SubgraphAnswer {
  std::vector<model::NodeRow> nodes;
  std::vector<model::Edge> edges;
  bool truncated = false;
  std::uint64_t total_nodes = 0;
  static const json::Record<SubgraphAnswer>& json_record();
};

// Live edges among the ids, of the relations when given, by src, rel, dst.
Result<std::vector<model::Edge>> edges_among(sqlite::Conn& c, const std::vector<std::string>& ids,
                                             const std::optional<std::vector<std::string>>& rels);
// The best-connected nodes in scope, or a centre's neighbourhood, with the
// edges among them.
Result<SubgraphAnswer> subgraph(sqlite_store::GraphStore& s, const SubgraphBody& body);

struct WalkHit {
  model::NodeRow node;
  std::string rel;
  std::uint8_t depth = 1;
  std::optional<std::string> confidence;
  std::string via;
  static const json::Record<WalkHit>& json_record();
};

struct WalkAnswer {
  std::vector<WalkHit> hits;
  std::uint64_t omitted_ambiguous = 0;
  bool truncated = false;
  static const json::Record<WalkAnswer>& json_record();
};

// Follows the relations in one direction from the seeds; every node reached
// with the edge that led to it. Inferred edges only as a first step unless
// allowed, ambiguous ones only when allowed (the nodes only they would reach
// are counted).
Result<WalkAnswer> walk(sqlite_store::GraphStore& s, const std::vector<std::string>& seeds, bool out,
                        const std::set<std::string>& rels, std::optional<std::uint8_t> depth, std::uint64_t cap,
                        bool include_inferred, bool include_ambiguous);

Result<std::pair<std::uint64_t, std::uint64_t>> counts(sqlite_store::GraphStore& s);
Result<std::vector<DirEdge>> edges_dir(sqlite_store::GraphStore& s, std::string_view id, bool out);
// Reached nodes (seeds left out) by depth then id, at most `limit`, each
// with the edges that reach it from one step nearer.
Result<std::vector<Neighbour>> neighbors(sqlite_store::GraphStore& s, const std::vector<std::string>& seeds,
                                                      std::uint8_t depth, const NeighbourFilter& filter,
                                                      std::uint64_t limit);

}  // namespace rez::sql_graph
