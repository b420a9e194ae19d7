/*
 * Binds the optional `length` and `kind` members to query parameters of the same names and
 * registers both records through the query macro, where the request and answer bodies use the JSON
 * one.
 */
#include "artifacts/voice/queries.hpp"

#include "base/json/record.hpp"

namespace rez::voice {

const json::Record<NarrationQuery>& NarrationQuery::json_record() {
  static const auto r = json::record<NarrationQuery>("NarrationQuery", json::field("length", &NarrationQuery::length));
  return r;
}

const json::Record<PodcastQuery>& PodcastQuery::json_record() {
  static const auto r = json::record<PodcastQuery>("PodcastQuery", json::field("kind", &PodcastQuery::kind),
                                                   json::field("length", &PodcastQuery::length));
  return r;
}

}  // namespace rez::voice

REZ_QUERY_RECORD(rez::voice::NarrationQuery);
REZ_QUERY_RECORD(rez::voice::PodcastQuery);
