// The records of the run-examples routes as the router and the body reader
// decode them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "artifacts/mdx_examples/queries.hpp"

namespace rez::mdx_examples {
namespace {

TEST(MdxExamplesQueries, Cases) {
  testing::RecordCases cases;
  cases.add<RunExamplesQuery>("RunExamplesQuery").add<Put>("Put");
  EXPECT_GE(cases.run("src/artifacts/mdx_examples/testdata/queries.txt"), 13);
}

}  // namespace
}  // namespace rez::mdx_examples
