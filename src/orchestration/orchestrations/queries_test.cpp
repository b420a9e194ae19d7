// The orchestration routes' queries read from query strings.
#include <gtest/gtest.h>

#include "orchestration/orchestrations/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::orchestrations {
namespace {

// Each add ties a record name in the case file to the query type that reads it.
TEST(OrchestrationQueries, Cases) {
  testing::RecordCases cases;
  cases.add<OrchestrationListQuery>("OrchestrationListQuery").add<OrchestrationQuery>("OrchestrationQuery").add<OrchestrationEventsQuery>("OrchestrationEventsQuery").add<WhoamiQuery>("WhoamiQuery").add<NodeDefaultsQuery>("NodeDefaultsQuery").add<OrchestrationRemoveQuery>("OrchestrationRemoveQuery");
  // A floor, not an exact count: new cases can join the file without a change here, while a result
  // below 18 fails the test.
  EXPECT_GE(cases.run("src/orchestration/orchestrations/testdata/queries.txt"), 18);
}

}  // namespace
}  // namespace rez::orchestrations
