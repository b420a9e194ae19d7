/*
 * Ties an upload's three query keys to UploadQuery's members through one static record, built on
 * the first call, and registers the type for query decoding.
 */
#include "project/project_files/queries.hpp"

#include "base/json/record.hpp"

namespace rez::project_files {

const json::Record<UploadQuery>& UploadQuery::json_record() {
  static const auto r = json::record<UploadQuery>("UploadQuery", json::field("name", &UploadQuery::name),
                                                  json::field("folderId", &UploadQuery::folderId),
                                                  json::field("note", &UploadQuery::note));
  return r;
}

}  // namespace rez::project_files

REZ_QUERY_RECORD(rez::project_files::UploadQuery);
