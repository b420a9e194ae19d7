#pragma once
// The query record of GET /api/projects/:id/graph/node: the node to open
// (empty when absent; the handler refuses an empty one) and which of its
// links to return.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::graph_api {

struct NodeLinksQuery {
  std::string id;
  std::optional<std::string> dir;
  std::optional<std::string> rel;  // a comma list of relations
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<NodeLinksQuery>& json_record();
};

}  // namespace rez::graph_api
