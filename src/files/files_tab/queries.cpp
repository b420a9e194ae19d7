/*
 * Ties the upload query's three members to their parameter names in one record, built on the first
 * call and handed out by reference after that.
 */
#include "files/files_tab/queries.hpp"

#include "base/json/record.hpp"

namespace rez::files_tab {

const json::Record<UploadQuery>& UploadQuery::json_record() {
  static const auto r = json::record<UploadQuery>("UploadQuery", json::field("name", &UploadQuery::name),
                                                  json::field("folderId", &UploadQuery::folderId),
                                                  json::field("note", &UploadQuery::note));
  return r;
}

}  // namespace rez::files_tab

REZ_QUERY_RECORD(rez::files_tab::UploadQuery);
