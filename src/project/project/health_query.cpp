/*
 * Maps the `refresh` query key to its field through one static record, built on the first call and
 * shared afterwards.
 */
#include "project/project/health_query.hpp"

#include "base/json/record.hpp"

namespace rez::project {

const json::Record<ProjectHealthQuery>& ProjectHealthQuery::json_record() {
  static const auto r =
      json::record<ProjectHealthQuery>("ProjectHealthQuery", json::field("refresh", &ProjectHealthQuery::refresh));
  return r;
}

}  // namespace rez::project

REZ_QUERY_RECORD(rez::project::ProjectHealthQuery);
