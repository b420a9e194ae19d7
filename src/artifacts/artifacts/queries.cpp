/*
 * Ties the fields of the three query structs to their names in the URL and registers each struct
 * with REZ_QUERY_RECORD. A record is built on the first call of its json_record and the same
 * object is returned afterwards, so references to it stay valid.
 */
#include "artifacts/artifacts/queries.hpp"

#include "base/json/record.hpp"

namespace rez::artifacts {

const json::Record<DeleteLockQuery>& DeleteLockQuery::json_record() {
  static const auto r = json::record<DeleteLockQuery>("DeleteLockQuery", json::field("force", &DeleteLockQuery::force),
                                                      json::field("unlock", &DeleteLockQuery::unlock));
  return r;
}

const json::Record<ReadQuery>& ReadQuery::json_record() {
  static const auto r = json::record<ReadQuery>("ArtifactReadQuery", json::field("html", &ReadQuery::html));
  return r;
}

const json::Record<TemplatesQuery>& TemplatesQuery::json_record() {
  static const auto r = json::record<TemplatesQuery>("ArtifactTemplatesQuery", json::field("id", &TemplatesQuery::id));
  return r;
}

}  // namespace rez::artifacts

REZ_QUERY_RECORD(rez::artifacts::DeleteLockQuery);
REZ_QUERY_RECORD(rez::artifacts::ReadQuery);
REZ_QUERY_RECORD(rez::artifacts::TemplatesQuery);
