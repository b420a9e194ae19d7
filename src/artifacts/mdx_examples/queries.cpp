#include "artifacts/mdx_examples/queries.hpp"

#include "base/json/record.hpp"

namespace rez::mdx_examples {

const json::Record<RunExamplesQuery>& RunExamplesQuery::json_record() {
  static const auto r =
      json::record<RunExamplesQuery>("RunExamplesQuery", json::field("path", &RunExamplesQuery::path));
  return r;
}

}  // namespace rez::mdx_examples

REZ_QUERY_RECORD(rez::mdx_examples::RunExamplesQuery);
