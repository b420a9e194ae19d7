#pragma once
// The catalogue routes: GET /api/catalog, /cost, /item/:id, /loaded and
// /loaded/:session, POST /refresh and PUT /loaded/:session.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}
namespace rez::catalog {
void router(api::Routes& routes);

// GET /api/catalog and /api/catalog/cost: the filters, the project whose
// folder adds to the machine's catalogue, and `refresh` (1, yes or true
// scans again). `loads` is text the route checks itself ("true" or
// "false").
struct CatalogQuery {
  std::optional<std::string> kind;
  std::optional<std::string> source;
  std::optional<std::string> agent;
  std::optional<std::string> cli;
  std::optional<std::string> q;
  std::optional<std::string> text;
  std::optional<std::string> loads;
  std::optional<std::string> project;
  std::optional<std::string> refresh;
  static constexpr bool kQuery = true;
  static const json::Record<CatalogQuery>& json_record();
};
}  // namespace rez::catalog
