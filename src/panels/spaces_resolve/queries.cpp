/*
 * Ties the query keys "project" and "space" to the members they fill, and registers the type
 * through REZ_QUERY_RECORD.
 */
#include "panels/spaces_resolve/queries.hpp"

#include "base/json/record.hpp"

namespace rez::spaces_resolve {

const json::Record<ResolveQuery>& ResolveQuery::json_record() {
  // Built on the first call and then kept, so the returned reference stays valid.
  static const auto r = json::record<ResolveQuery>("ResolveQuery", json::field("project", &ResolveQuery::project),
                                                   json::field("space", &ResolveQuery::space));
  return r;
}

}  // namespace rez::spaces_resolve

REZ_QUERY_RECORD(rez::spaces_resolve::ResolveQuery);
