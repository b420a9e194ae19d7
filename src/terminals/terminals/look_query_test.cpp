// The terminal look's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "terminals/terminals/look_query.hpp"

namespace rez::terminals {
namespace {

TEST(TerminalLookQuery, Cases) {
  testing::RecordCases cases;
  cases.add<LookQuery>("LookQuery");
  EXPECT_GE(cases.run("src/terminals/terminals/testdata/look_query.txt"), 4);
}

}  // namespace
}  // namespace rez::terminals
