#include "terminals/previews/queries.hpp"

#include "base/json/record.hpp"

namespace rez::previews {

const json::Record<PreviewQuery>& PreviewQuery::json_record() {
  static const auto r = json::record<PreviewQuery>("PreviewQuery", json::field("app", &PreviewQuery::app));
  return r;
}

}  // namespace rez::previews

REZ_QUERY_RECORD(rez::previews::PreviewQuery);
