/*
 * Maps the search request's fields onto ProjectSearchQuery through one record, built on the first
 * call and shared afterwards; q falls back to its default, and the other fields are optionals.
 */
#include "panels/search/queries.hpp"

#include "base/json/record.hpp"

namespace rez::project_search {

const json::Record<ProjectSearchQuery>& ProjectSearchQuery::json_record() {
  using Q = ProjectSearchQuery;
  static const auto r = json::record<Q>("ProjectSearchQuery", json::field("q", &Q::q).defaulted(),
                                        json::field("sources", &Q::sources), json::field("limit", &Q::limit),
                                        json::field("engine", &Q::engine), json::field("lens", &Q::lens));
  return r;
}

}  // namespace rez::project_search

REZ_QUERY_RECORD(rez::project_search::ProjectSearchQuery);
