// The run-examples query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "artifacts/mdx_examples/queries.hpp"

namespace rez::mdx_examples {
namespace {

TEST(MdxExamplesQueries, Cases) {
  testing::RecordCases cases;
  cases.add<RunExamplesQuery>("RunExamplesQuery");
  EXPECT_GE(cases.run("src/artifacts/mdx_examples/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::mdx_examples
