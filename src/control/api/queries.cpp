/*
 * Ties each query record to its named field for the JSON layer; each description is a
 * function-local static, built on the first call and shared afterwards.
 */
#include "control/api/queries.hpp"

#include "base/json/record.hpp"

namespace rez::api {

const json::Record<WaitQuery>& WaitQuery::json_record() {
  static const auto r = json::record<WaitQuery>("WaitQuery", json::field("s", &WaitQuery::s));
  return r;
}

const json::Record<ProjectQuery>& ProjectQuery::json_record() {
  static const auto r = json::record<ProjectQuery>("ProjectQuery", json::field("project", &ProjectQuery::project));
  return r;
}

}  // namespace rez::api

REZ_QUERY_RECORD(rez::api::WaitQuery);
REZ_QUERY_RECORD(rez::api::ProjectQuery);
