/*
 * Describes the two path queries for JSON reading, with path marked as defaulted for TreeQuery but
 * not for PathQuery, and registers both types as query records.
 */
#include "repo/repo_setup/queries.hpp"

#include "base/json/record.hpp"

namespace rez::repo_setup {

const json::Record<PathQuery>& PathQuery::json_record() {
  static const auto r = json::record<PathQuery>("PathQuery", json::field("path", &PathQuery::path));
  return r;
}

const json::Record<TreeQuery>& TreeQuery::json_record() {
  static const auto r = json::record<TreeQuery>("TreeQuery", json::field("path", &TreeQuery::path).defaulted());
  return r;
}

}  // namespace rez::repo_setup

REZ_QUERY_RECORD(rez::repo_setup::PathQuery);
REZ_QUERY_RECORD(rez::repo_setup::TreeQuery);
