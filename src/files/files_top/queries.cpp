/*
 * Describes the `path` and `max` fields of BlobQuery for query strings, in a record built on first
 * use and then shared.
 */
#include "files/files_top/queries.hpp"

#include "base/json/record.hpp"

namespace rez::files_top {

const json::Record<BlobQuery>& BlobQuery::json_record() {
  static const auto r = json::record<BlobQuery>("BlobQuery", json::field("path", &BlobQuery::path),
                                                json::field("max", &BlobQuery::max));
  return r;
}

}  // namespace rez::files_top

REZ_QUERY_RECORD(rez::files_top::BlobQuery);
