// The automation list's query read from query strings.
#include <gtest/gtest.h>

#include "automations/automations_routes/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::automations_routes {
namespace {

TEST(AutomationListQueries, Cases) {
  testing::RecordCases cases;
  cases.add<AutomationsQuery>("AutomationsQuery");
  EXPECT_GE(cases.run("src/automations/automations_routes/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::automations_routes
