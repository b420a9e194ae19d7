/*
 * Describes the query's one field to the JSON layer, in a record built once on first use.
 */
#include "seats/seats/queries.hpp"

#include "base/json/record.hpp"

namespace rez::seats {

const json::Record<PromptsQuery>& PromptsQuery::json_record() {
  static const auto r = json::record<PromptsQuery>("PromptsQuery", json::field("open", &PromptsQuery::open));
  return r;
}

}  // namespace rez::seats

REZ_QUERY_RECORD(rez::seats::PromptsQuery);
