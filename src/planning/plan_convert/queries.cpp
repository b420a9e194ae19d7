/*
 * Describes the plan document query to the JSON layer, binding its single "path" key to the field.
 */
#include "planning/plan_convert/queries.hpp"

#include "base/json/record.hpp"

namespace rez::plan_convert {

const json::Record<PlanDocQuery>& PlanDocQuery::json_record() {
  static const auto r = json::record<PlanDocQuery>("PlanDocQuery", json::field("path", &PlanDocQuery::path));
  return r;
}

}  // namespace rez::plan_convert

REZ_QUERY_RECORD(rez::plan_convert::PlanDocQuery);
