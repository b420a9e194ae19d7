/*
 * Builds the field tables that turn the query strings of the three knowledge-graph read routes
 * into records, each table pairing a key as it is spelled in the query with the member that takes
 * its value. Each table is a function-local static, built on the first call and shared by
 * reference from then on. The macro lines at the end name the same three records at global scope.
 */
#include "kg/kg_api/queries.hpp"

#include "base/json/record.hpp"

namespace rez::kg_api {

const json::Record<KgGraphQuery>& KgGraphQuery::json_record() {
  using Q = KgGraphQuery;
  static const auto r = json::record<Q>(
      "KgGraphQuery", json::field("lens", &Q::lens), json::field("center", &Q::center), json::field("depth", &Q::depth),
      json::field("kinds", &Q::kinds), json::field("status", &Q::status), json::field("source", &Q::source),
      json::field("path", &Q::path), json::field("limit", &Q::limit), json::field("direction", &Q::direction),
      json::field("groupBy", &Q::group_by), json::field("mode", &Q::mode), json::field("paths", &Q::paths),
      json::field("base", &Q::base));
  return r;
}

const json::Record<KgSearchQuery>& KgSearchQuery::json_record() {
  using Q = KgSearchQuery;
  // `q` alone is defaulted: its member is a plain string, so an absent key leaves it empty, while
  // the other members are optionals.
  static const auto r = json::record<Q>(
      "KgSearchQuery", json::field("q", &Q::q).defaulted(), json::field("lens", &Q::lens),
      json::field("kinds", &Q::kinds), json::field("families", &Q::families), json::field("status", &Q::status),
      json::field("source", &Q::source), json::field("path", &Q::path), json::field("limit", &Q::limit),
      json::field("expand", &Q::expand), json::field("mode", &Q::mode), json::field("perNode", &Q::per_node));
  return r;
}

const json::Record<KnowledgeQuery>& KnowledgeQuery::json_record() {
  static const auto r = json::record<KnowledgeQuery>("KnowledgeQuery", json::field("q", &KnowledgeQuery::q),
                                                     json::field("tag", &KnowledgeQuery::tag));
  return r;
}

}  // namespace rez::kg_api

REZ_QUERY_RECORD(rez::kg_api::KgGraphQuery);
REZ_QUERY_RECORD(rez::kg_api::KgSearchQuery);
REZ_QUERY_RECORD(rez::kg_api::KnowledgeQuery);
