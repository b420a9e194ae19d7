/*
 * Binds the node query's fields to their parameter names through one record built on first use;
 * only the id falls back to a default when absent.
 */
#include "kg/graph_api/queries.hpp"

#include "base/json/record.hpp"

namespace rez::graph_api {

const json::Record<NodeLinksQuery>& NodeLinksQuery::json_record() {
  using Q = NodeLinksQuery;
  static const auto r =
      json::record<Q>("NodeLinksQuery", json::field("id", &Q::id).defaulted(), json::field("dir", &Q::dir),
                      json::field("rel", &Q::rel), json::field("limit", &Q::limit));
  return r;
}

}  // namespace rez::graph_api

REZ_QUERY_RECORD(rez::graph_api::NodeLinksQuery);
