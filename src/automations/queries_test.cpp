// The n8n routes' queries read from query strings.
#include <gtest/gtest.h>

#include "automations/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::automations {
namespace {

TEST(AutomationQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ExecutionsQuery>("ExecutionsQuery").add<LibraryQuery>("LibraryQuery");
  EXPECT_GE(cases.run("src/automations/testdata/queries.txt"), 7);
}

}  // namespace
}  // namespace rez::automations
