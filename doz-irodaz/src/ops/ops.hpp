#pragma once
// The knowledge-graph routes of the service: each handler reads and checks
// its request, then runs its job in the frame on the blocking pool.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "server/server.hpp"

namespace rez::sql_graph {
struct SubgraphBody;
}

namespace rez::ops {

enum class Direction : std::uint8_t { Out, In, Both };

// absent, "" and "both": both; "in"; "out"; else bad_request.
zavava_server::Outcome<Direction> parse_direction(const std::optional<std::string>& text);

struct NeighboursQuery {
  Direction dir = Direction::Both;
  std::vector<std::string> rels;
  std::uint64_t limit = 200;
};
// The named keys of a query string ('+' a blank, %XX a byte), each absent
// or its value; a known key given twice is bad_query.
zavava_server::Outcome<std::vector<std::optional<std::string>>> query_fields(
    std::string_view query, std::initializer_list<std::string_view> names);
// 400 bad_query "Failed to deserialize query string: <why>".
zavava_server::ApiError bad_query(std::string_view why);

// The query string of the neighbour list: bad_query or bad_dir.
zavava_server::Outcome<NeighboursQuery> neighbours_query(std::string_view query);

// The body of a walk: seeds, one direction and the relations to follow.
struct WalkBody {
  std::vector<std::string> seeds;
  std::string dir;
  std::vector<std::string> rels;
  std::optional<std::uint8_t> depth;
  std::optional<std::uint64_t> cap;
  bool include_inferred = false;
  bool include_ambiguous = false;
  static const json::Record<WalkBody>& json_record();
};

// The body of a subgraph as sent: every key may be left out.
struct SubgraphBody {
  std::optional<std::string> lens, center;
  std::optional<std::uint8_t> depth;
  std::vector<std::string> kinds;
  std::optional<std::string> status;
  std::vector<std::string> source;
  std::optional<std::string> path_prefix;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> direction;
  static const json::Record<SubgraphBody>& json_record();
};

// A walk as the job takes it: one way, 1 to 500 seeds, relations given, cap
// 1..5000 (200 when absent); else bad_request.
struct WalkPlan {
  std::vector<std::string> seeds;
  bool out = true;
  std::vector<std::string> rels;
  std::optional<std::uint8_t> depth;
  std::uint64_t cap = 200;
  bool include_inferred = false, include_ambiguous = false;
};
zavava_server::Outcome<WalkPlan> shape_walk(WalkBody body);

// lens "all", depth 1 (at most 3), limit 400 (1..1500) when absent; the
// direction checked.
zavava_server::Outcome<sql_graph::SubgraphBody> shape_subgraph(SubgraphBody body);

// 32 lower-case hex digits kept once per database.
Result<std::string> store_epoch(zavava_server::ZavavaState& s, std::string_view id);

std::vector<zavava_server::Route> routes();

}  // namespace rez::ops
