#include "providers/cloudflare_api/queries.hpp"

#include "base/json/record.hpp"

namespace rez::cloudflare_api {

const json::Record<ListObjectsQuery>& ListObjectsQuery::json_record() {
  static const auto r = json::record<ListObjectsQuery>(
      "ListObjectsQuery", json::field("prefix", &ListObjectsQuery::prefix),
      json::field("cursor", &ListObjectsQuery::cursor), json::field("perPage", &ListObjectsQuery::per_page));
  return r;
}

}  // namespace rez::cloudflare_api
REZ_QUERY_RECORD(rez::cloudflare_api::ListObjectsQuery);
