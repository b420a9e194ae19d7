/*
 * Reads the layout query, whose one field, `space`, may be absent, through a record built on first
 * use.
 */
#include "project/layout/queries.hpp"

#include "base/json/record.hpp"

namespace rez::layout {

const json::Record<LayoutQuery>& LayoutQuery::json_record() {
  static const auto r = json::record<LayoutQuery>("LayoutQuery", json::field("space", &LayoutQuery::space));
  return r;
}

}  // namespace rez::layout

REZ_QUERY_RECORD(rez::layout::LayoutQuery);
