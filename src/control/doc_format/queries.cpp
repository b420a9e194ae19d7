/*
 * Maps the query's two optional members to their parameter names; the macro stands outside the
 * namespace, so it names the type in full.
 */
#include "control/doc_format/queries.hpp"

#include "base/json/record.hpp"

namespace rez::doc_format {

const json::Record<DocFormatQuery>& DocFormatQuery::json_record() {
  static const auto r =
      json::record<DocFormatQuery>("DocFormatQuery", json::field("projectId", &DocFormatQuery::projectId),
                                   json::field("roleId", &DocFormatQuery::roleId));
  return r;
}

}  // namespace rez::doc_format

REZ_QUERY_RECORD(rez::doc_format::DocFormatQuery);
