/*
 * Gives WidgetQuery its record, built once on first use, and declares it as a query type.
 */
#include "kg/share/queries.hpp"

#include "base/json/record.hpp"

namespace rez::share {

const json::Record<WidgetQuery>& WidgetQuery::json_record() {
  static const auto r = json::record<WidgetQuery>("WidgetQuery", json::field("t", &WidgetQuery::t));
  return r;
}

}  // namespace rez::share

REZ_QUERY_RECORD(rez::share::WidgetQuery);
