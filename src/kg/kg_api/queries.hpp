#pragma once
// The query records of the knowledge-graph read routes: the graph view, the
// search and the project's derived knowledge base. The router decodes them before the
// handler runs; a query that does not decode is refused there.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::kg_api {

// GET /api/projects/:id/kg/search. `q` is empty when absent (the search
// refuses it); the others are the search's options, none when absent.
struct KgSearchQuery {
  std::string q;
  std::optional<std::string> lens;
  std::optional<std::string> kinds;
  std::optional<std::string> families;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> path;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint8_t> expand;
  std::optional<std::string> mode;
  std::optional<std::uint8_t> per_node;
  static constexpr bool kQuery = true;
  static const json::Record<KgSearchQuery>& json_record();
};

// GET /api/projects/:id/kg/graph: the view's options (`depth` and `limit`
// at their widths, the rest texts the view reads), none when absent.
struct KgGraphQuery {
  std::optional<std::string> lens;
  std::optional<std::string> center;
  std::optional<std::uint8_t> depth;
  std::optional<std::string> kinds;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> path;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> direction;
  std::optional<std::string> group_by;
  std::optional<std::string> mode;
  std::optional<std::string> paths;
  std::optional<std::string> base;
  static constexpr bool kQuery = true;
  static const json::Record<KgGraphQuery>& json_record();
};

// GET /api/projects/:id/knowledge: words to search for and a tag to keep.
struct KnowledgeQuery {
  std::optional<std::string> q;
  std::optional<std::string> tag;
  static constexpr bool kQuery = true;
  static const json::Record<KnowledgeQuery>& json_record();
};

}  // namespace rez::kg_api
