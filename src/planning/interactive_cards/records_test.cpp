/*
 * Runs the cases for CardData, CardResponse and ShowBody from a data file, and wants a count of at
 * least eighteen, so a file that lost cases fails.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "planning/interactive_cards/store.hpp"

namespace rez::interactive_cards {
namespace {

TEST(InteractiveCardRecords, Cases) {
  testing::RecordCases cases;
  cases.add<CardData>("CardData").add<CardResponse>("CardResponse").add<ShowBody>("ShowBody");
  EXPECT_GE(cases.run("src/planning/interactive_cards/testdata/records.txt"), 18);
}

}  // namespace
}  // namespace rez::interactive_cards
