// The listings' by-status query read from query strings.
#include <gtest/gtest.h>

#include "planning/interactive_cards/status_list.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::interactive_cards {
namespace {

TEST(StatusListQueries, Cases) {
  testing::RecordCases cases;
  cases.add<StatusListQuery>("StatusListQuery");
  EXPECT_GE(cases.run("src/planning/interactive_cards/testdata/queries.txt"), 5);
}

}  // namespace
}  // namespace rez::interactive_cards
