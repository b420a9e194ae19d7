/*
 * Describes the type delete's query to the JSON layer, with `force` as its single field, and
 * registers it as a query record.
 */
#include "panels/spaces_routes/queries.hpp"

#include "base/json/record.hpp"

namespace rez::spaces_routes {

const json::Record<TypeDeleteQuery>& TypeDeleteQuery::json_record() {
  // Built at the first call and shared by later ones; the language makes that first initialisation
  // thread-safe.
  static const auto r =
      json::record<TypeDeleteQuery>("TypeDeleteQuery", json::field("force", &TypeDeleteQuery::force));
  return r;
}

}  // namespace rez::spaces_routes

REZ_QUERY_RECORD(rez::spaces_routes::TypeDeleteQuery);
