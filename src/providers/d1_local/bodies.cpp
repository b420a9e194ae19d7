/*
 * Binds the JSON keys of the two D1 inputs to their struct members, in records built on first use
 * and shared by later calls.
 */
#include "providers/d1_local/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::d1_local {

const json::Record<LocalFolderQuery>& LocalFolderQuery::json_record() {
  static const auto r =
      json::record<LocalFolderQuery>("LocalFolderQuery", json::field("folder", &LocalFolderQuery::folder));
  return r;
}

const json::Record<QueryBody>& QueryBody::json_record() {
  // `write` starts out false in the struct, so a body without it asks for a read.
  static const auto r = json::record<QueryBody>(
      "QueryBody", json::field("database", &QueryBody::database), json::field("sql", &QueryBody::sql),
      json::field("params", &QueryBody::params).defaulted(), json::field("write", &QueryBody::write).defaulted(),
      json::field("folder", &QueryBody::folder).defaulted());
  return r;
}

}  // namespace rez::d1_local
REZ_QUERY_RECORD(rez::d1_local::LocalFolderQuery);
REZ_JSON_RECORD(rez::d1_local::QueryBody);
