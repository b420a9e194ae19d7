/*
 * Ties the query keys projectId, days and name to the record's optional fields, in a table built
 * on the first call and shared afterwards.
 */
#include "orchestration/skill_health/queries.hpp"

#include "base/json/record.hpp"

namespace rez::skill_health {

const json::Record<SkillsHealthQuery>& SkillsHealthQuery::json_record() {
  using Q = SkillsHealthQuery;
  static const auto r = json::record<Q>("SkillsHealthQuery", json::field("projectId", &Q::project_id),
                                        json::field("days", &Q::days), json::field("name", &Q::name));
  return r;
}

}  // namespace rez::skill_health

REZ_QUERY_RECORD(rez::skill_health::SkillsHealthQuery);
