/*
 * Describes the query record to the JSON layer, built on first use, with scope as its one field.
 */
#include "planning/overview/queries.hpp"

#include "base/json/record.hpp"

namespace rez::overview {

const json::Record<OverviewQuery>& OverviewQuery::json_record() {
  static const auto r = json::record<OverviewQuery>("OverviewQuery", json::field("scope", &OverviewQuery::scope));
  return r;
}

}  // namespace rez::overview

REZ_QUERY_RECORD(rez::overview::OverviewQuery);
