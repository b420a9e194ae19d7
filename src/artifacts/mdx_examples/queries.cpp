/*
 * Ties the members of the run-examples query, body and answer to their wire names, building each
 * table on the first json_record call and returning the same reference afterwards.
 */
#include "artifacts/mdx_examples/queries.hpp"

#include "base/json/record.hpp"

namespace rez::mdx_examples {

const json::Record<RunExamplesQuery>& RunExamplesQuery::json_record() {
  // A local static is initialised once, even when several threads make the first call together.
  static const auto r =
      json::record<RunExamplesQuery>("RunExamplesQuery", json::field("path", &RunExamplesQuery::path));
  return r;
}

const json::Record<Put>& Put::json_record() {
  static const auto r =
      json::record<Put>("Put", json::field("path", &Put::path), json::field("enabled", &Put::enabled));
  return r;
}

const json::Record<Switch>& Switch::json_record() {
  static const auto r =
      json::record<Switch>("Switch", json::field("path", &Switch::path), json::field("enabled", &Switch::enabled));
  return r;
}

}  // namespace rez::mdx_examples

REZ_QUERY_RECORD(rez::mdx_examples::RunExamplesQuery);

REZ_JSON_RECORD(rez::mdx_examples::Put);
REZ_JSON_RECORD(rez::mdx_examples::Switch);
