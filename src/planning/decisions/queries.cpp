/*
 * Maps the query parameters scope, q, status, id and limit to the members of DecisionsQuery in one
 * table, built on the first call and shared afterwards.
 */
#include "planning/decisions/queries.hpp"

#include "base/json/record.hpp"

namespace rez::decisions {

const json::Record<DecisionsQuery>& DecisionsQuery::json_record() {
  using Q = DecisionsQuery;
  static const auto r =
      json::record<Q>("DecisionsQuery", json::field("scope", &Q::scope), json::field("q", &Q::q),
                      json::field("status", &Q::status), json::field("id", &Q::id), json::field("limit", &Q::limit));
  return r;
}

}  // namespace rez::decisions

REZ_QUERY_RECORD(rez::decisions::DecisionsQuery);
