// The hand-off list's query read from query strings.
#include <gtest/gtest.h>

#include "seats/tab_handoffs/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::handoffs {
namespace {

TEST(HandoffQueries, Cases) {
  testing::RecordCases cases;
  cases.add<HandoffListQuery>("HandoffListQuery");
  EXPECT_GE(cases.run("src/seats/tab_handoffs/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::handoffs
