/*
 * Decodes the pack route's query through a record built on first use and shared by later requests.
 */
#include "planning/feature_routes/queries.hpp"

#include "base/json/record.hpp"

namespace rez::feature_routes {

const json::Record<PackQuery>& PackQuery::json_record() {
  static const auto r = json::record<PackQuery>("PackQuery", json::field("diffs", &PackQuery::diffs));
  return r;
}

}  // namespace rez::feature_routes

REZ_QUERY_RECORD(rez::feature_routes::PackQuery);
