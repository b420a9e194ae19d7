#pragma once
// The knowledge-graph routes of the service: each handler reads and checks
// its request, then runs its job in the frame on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.hpp"

namespace rez::ops {

enum class Direction : std::uint8_t { Out, In, Both };

// absent, "" and "both": both; "in"; "out"; else bad_request.
zavava_server::Outcome<Direction> parse_direction(const std::optional<std::string>& text);

struct NeighboursQuery {
  Direction dir = Direction::Both;
  std::vector<std::string> rels;
  std::uint64_t limit = 200;
};
// The query string of the neighbour list: bad_query or bad_dir.
zavava_server::Outcome<NeighboursQuery> neighbours_query(std::string_view query);

// 32 lower-case hex digits kept once per database.
Result<std::string> store_epoch(zavava_server::ZavavaState& s, std::string_view id);

std::vector<zavava_server::Route> routes();

}  // namespace rez::ops
