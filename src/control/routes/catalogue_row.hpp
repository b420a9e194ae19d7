#pragma once
// One row of the API catalogue that GET /api/schema serves: a route's method,
// its path as the router registers it (a query template may follow), and its
// one-line contract. Rows are fixed program text, kept beside the routes they
// describe: the catalogue's own rows in the schema module, and each module
// that builds its routes itself keeps its rows in its own folder.
#include <string_view>

namespace rez::routes {

struct CatalogueRow {
  std::string_view method;
  std::string_view path;
  std::string_view desc;
};

}  // namespace rez::routes
