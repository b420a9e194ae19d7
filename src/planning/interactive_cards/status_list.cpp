/*
 * Maps the listing query onto the text keys status and limit, building the mapping once on first
 * use and handing out that same one afterwards.
 */
#include "planning/interactive_cards/status_list.hpp"

#include "base/json/record.hpp"

namespace rez::interactive_cards {

const json::Record<StatusListQuery>& StatusListQuery::json_record() {
  static const auto r = json::record<StatusListQuery>("StatusListQuery", json::field("status", &StatusListQuery::status),
                                                      json::field("limit", &StatusListQuery::limit));
  return r;
}

}  // namespace rez::interactive_cards

REZ_QUERY_RECORD(rez::interactive_cards::StatusListQuery);
