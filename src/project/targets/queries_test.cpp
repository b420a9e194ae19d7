// The targets' queries read from query strings.
#include <gtest/gtest.h>

#include "project/targets/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::targets_routes {
namespace {

TEST(TargetsQueries, Cases) {
  testing::RecordCases cases;
  cases.add<TargetsQuery>("TargetsQuery").add<CandidatesQuery>("CandidatesQuery");
  EXPECT_GE(cases.run("src/project/targets/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::targets_routes
