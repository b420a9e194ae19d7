/*
 * Ties the text keys of a questions query to the members of `QuestionsQuery`, through one static
 * record that is built on the first call and returned by reference from then on.
 */
#include "planning/questions/queries.hpp"

#include "base/json/record.hpp"

namespace rez::questions {

const json::Record<QuestionsQuery>& QuestionsQuery::json_record() {
  using Q = QuestionsQuery;
  static const auto r = json::record<Q>(
      "QuestionsQuery", json::field("status", &Q::status), json::field("scope", &Q::scope),
      json::field("parent", &Q::parent), json::field("q", &Q::q), json::field("limit", &Q::limit),
      json::field("type", &Q::type), json::field("answered", &Q::answered), json::field("since", &Q::since));
  return r;
}

}  // namespace rez::questions

REZ_QUERY_RECORD(rez::questions::QuestionsQuery);
