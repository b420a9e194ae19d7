// The resolve route's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "panels/spaces_resolve/queries.hpp"

namespace rez::spaces_resolve {
namespace {

TEST(SpacesResolveQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ResolveQuery>("ResolveQuery");
  EXPECT_GE(cases.run("src/panels/spaces_resolve/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::spaces_resolve
