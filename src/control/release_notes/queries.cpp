/*
 * Maps the query keys search, release, area and limit to the members of ReleaseNotesQuery, through
 * one record that is built on the first call and shared afterwards.
 */
#include "control/release_notes/queries.hpp"

#include "base/json/record.hpp"

namespace rez::release_notes {

const json::Record<ReleaseNotesQuery>& ReleaseNotesQuery::json_record() {
  static const auto r = json::record<ReleaseNotesQuery>(
      "ReleaseNotesQuery", json::field("search", &ReleaseNotesQuery::search),
      json::field("release", &ReleaseNotesQuery::release), json::field("area", &ReleaseNotesQuery::area),
      json::field("limit", &ReleaseNotesQuery::limit));
  return r;
}

}  // namespace rez::release_notes

REZ_QUERY_RECORD(rez::release_notes::ReleaseNotesQuery);
