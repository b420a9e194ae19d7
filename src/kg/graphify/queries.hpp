#pragma once
// The query records of the Graphify routes. GraphifyQuery serves the five
// routes of a project (most connected nodes, statistics, knowledge list and
// file, page address), each reading its fields and `scope`; GraphPageQuery
// is the page route's on the Graphify page listener. `small` is text in
// both: whatever it says reaches the handler unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::graphify {

struct GraphifyQuery {
  std::optional<std::string> scope;  // a source key, or the merged graph
  std::optional<std::uint64_t> top;  // god-nodes: how many (the handler keeps 1 to 50)
  std::optional<std::string> rel;    // knowledge/file: the file of the list
  std::optional<std::string> theme;  // page: "light" or "dark"
  std::optional<std::string> small;  // page: "1" asks for the small layout
  std::optional<std::string> file;   // page: graph.html, GRAPH_TREE.html or callflow.html
  static constexpr bool kQuery = true;
  static const json::Record<GraphifyQuery>& json_record();
};

struct GraphPageQuery {
  std::optional<std::string> theme;
  std::optional<std::string> small;
  static constexpr bool kQuery = true;
  static const json::Record<GraphPageQuery>& json_record();
};

}  // namespace rez::graphify
