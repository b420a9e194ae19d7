/*
 * Builds the two records that tie query parameter names to struct members, each once in a
 * function-local static on the first call, and registers both types with REZ_QUERY_RECORD.
 */
#include "kg/graphify/queries.hpp"

#include "base/json/record.hpp"

namespace rez::graphify {

const json::Record<GraphifyQuery>& GraphifyQuery::json_record() {
  using Q = GraphifyQuery;
  static const auto r = json::record<Q>("GraphifyQuery", json::field("scope", &Q::scope), json::field("top", &Q::top),
                                        json::field("rel", &Q::rel), json::field("theme", &Q::theme),
                                        json::field("small", &Q::small), json::field("file", &Q::file));
  return r;
}

const json::Record<GraphPageQuery>& GraphPageQuery::json_record() {
  static const auto r = json::record<GraphPageQuery>("GraphPageQuery", json::field("theme", &GraphPageQuery::theme),
                                                     json::field("small", &GraphPageQuery::small));
  return r;
}

}  // namespace rez::graphify

// Placed outside the namespace, so the types are named in full.
REZ_QUERY_RECORD(rez::graphify::GraphifyQuery);
REZ_QUERY_RECORD(rez::graphify::GraphPageQuery);
