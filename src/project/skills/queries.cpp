/*
 * Binds the two query records to their parameter names, where the C++ member project_id is spelled
 * "projectId" in the query string.
 */
#include "project/skills/queries.hpp"

#include "base/json/record.hpp"

namespace rez::skills {

const json::Record<SkillsQuery>& SkillsQuery::json_record() {
  // Both members are optional, so a missing key leaves std::nullopt, while a key with an empty
  // value gives an empty string.
  static const auto r = json::record<SkillsQuery>("SkillsQuery", json::field("q", &SkillsQuery::q),
                                                  json::field("projectId", &SkillsQuery::project_id));
  return r;
}

const json::Record<ProjectIdQuery>& ProjectIdQuery::json_record() {
  static const auto r =
      json::record<ProjectIdQuery>("ProjectIdQuery", json::field("projectId", &ProjectIdQuery::project_id));
  return r;
}

}  // namespace rez::skills

REZ_QUERY_RECORD(rez::skills::SkillsQuery);
REZ_QUERY_RECORD(rez::skills::ProjectIdQuery);
