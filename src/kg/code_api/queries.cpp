/*
 * Builds the field table of the page's query once, on first call, and names the type to
 * REZ_QUERY_RECORD at global scope.
 */
#include "kg/code_api/queries.hpp"

#include "base/json/record.hpp"

namespace rez::code_api {

const json::Record<CodeMapQuery>& CodeMapQuery::json_record() {
  static const auto r = json::record<CodeMapQuery>("CodeMapQuery", json::field("theme", &CodeMapQuery::theme),
                                                   json::field("path", &CodeMapQuery::path));
  return r;
}

}  // namespace rez::code_api

REZ_QUERY_RECORD(rez::code_api::CodeMapQuery);
