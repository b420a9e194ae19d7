/*
 * Describes the inputs of the PRD routes to the JSON layer, each record built once on first use as
 * a function-local static. The quoted names are the ones clients send, so changing "templateId"
 * changes the API while renaming template_id does not.
 */
#include "planning/prd_document/queries.hpp"

#include "base/json/record.hpp"

namespace rez::prd_document {

const json::Record<PrdExportQuery>& PrdExportQuery::json_record() {
  static const auto r = json::record<PrdExportQuery>("PrdExportQuery", json::field("format", &PrdExportQuery::format),
                                                     json::field("as", &PrdExportQuery::as));
  return r;
}

const json::Record<PrdGenerateBody>& PrdGenerateBody::json_record() {
  static const auto r =
      json::record<PrdGenerateBody>("PrdGenerateBody", json::field("templateId", &PrdGenerateBody::template_id));
  return r;
}

}  // namespace rez::prd_document

REZ_QUERY_RECORD(rez::prd_document::PrdExportQuery);
REZ_JSON_RECORD(rez::prd_document::PrdGenerateBody);
