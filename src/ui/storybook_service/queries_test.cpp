// The story viewer's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "ui/storybook_service/queries.hpp"

namespace rez::storybook_service {
namespace {

TEST(StorybookServiceQueries, Cases) {
  testing::RecordCases cases;
  cases.add<StorybookQuery>("StorybookQuery");
  EXPECT_GE(cases.run("src/ui/storybook_service/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::storybook_service
