// The resume plan's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "terminals/tab_bridge/queries.hpp"

namespace rez::tab_bridge {
namespace {

TEST(TabBridgeQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ResumePlanQuery>("ResumePlanQuery");
  cases.add<RunControlBody>("RunControlBody");
  cases.add<SplitBody>("SplitBody");
  EXPECT_GE(cases.run("src/terminals/tab_bridge/testdata/queries.txt"), 14);
}

}  // namespace
}  // namespace rez::tab_bridge
