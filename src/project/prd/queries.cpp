/*
 * Ties the export query's parameter names to its struct fields, in one record built on the first
 * call and shared after that.
 */
#include "project/prd/queries.hpp"

#include "base/json/record.hpp"

namespace rez::prd {

const json::Record<PrdExportQuery>& PrdExportQuery::json_record() {
  static const auto r = json::record<PrdExportQuery>("PrdExportQuery", json::field("format", &PrdExportQuery::format),
                                                     json::field("as", &PrdExportQuery::as));
  return r;
}

}  // namespace rez::prd

REZ_QUERY_RECORD(rez::prd::PrdExportQuery);
