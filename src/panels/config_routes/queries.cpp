/*
 * Builds, once and on first use, the record that reads the required target text of the widget
 * removal query.
 */
#include "panels/config_routes/queries.hpp"

#include "base/json/record.hpp"

namespace rez::config {

const json::Record<WidgetTargetQuery>& WidgetTargetQuery::json_record() {
  static const auto r =
      json::record<WidgetTargetQuery>("WidgetTargetQuery", json::field("target", &WidgetTargetQuery::target));
  return r;
}

}  // namespace rez::config

REZ_QUERY_RECORD(rez::config::WidgetTargetQuery);
