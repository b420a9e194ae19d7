/*
 * Ties the query keys of the memory routes to the members of MemoryQuery in one record, built on
 * the first call and shared afterwards; only includeSuperseded differs from its member's name.
 */
#include "memory/memory/queries.hpp"

#include "base/json/record.hpp"

namespace rez::memory {

const json::Record<MemoryQuery>& MemoryQuery::json_record() {
  using Q = MemoryQuery;
  static const auto r = json::record<Q>(
      "MemoryQuery", json::field("q", &Q::q), json::field("scope", &Q::scope), json::field("kind", &Q::kind),
      json::field("tag", &Q::tag), json::field("limit", &Q::limit),
      json::field("includeSuperseded", &Q::include_superseded), json::field("project", &Q::project));
  return r;
}

}  // namespace rez::memory

REZ_QUERY_RECORD(rez::memory::MemoryQuery);
