/*
 * Ties the query keys tool, contains and limit to their fields in one record, built on first use
 * and then shared.
 */
#include "project/changelog/queries.hpp"

#include "base/json/record.hpp"

namespace rez::changelog {

const json::Record<ChangelogQuery>& ChangelogQuery::json_record() {
  using Q = ChangelogQuery;
  static const auto r = json::record<Q>("ChangelogQuery", json::field("tool", &Q::tool),
                                        json::field("contains", &Q::contains), json::field("limit", &Q::limit));
  return r;
}

}  // namespace rez::changelog

REZ_QUERY_RECORD(rez::changelog::ChangelogQuery);
