/*
 * Builds the JSON record of the canvas query once, on first use, and registers it as a query
 * record.
 */
#include "ui/canvas/queries.hpp"

#include "base/json/record.hpp"

namespace rez::canvas {

const json::Record<CanvasQuery>& CanvasQuery::json_record() {
  static const auto r = json::record<CanvasQuery>("CanvasQuery", json::field("document", &CanvasQuery::document));
  return r;
}

}  // namespace rez::canvas

REZ_QUERY_RECORD(rez::canvas::CanvasQuery);
