// The hand-off records of the split layout, read and written back.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "v2/item_files/records.hpp"
#include "v2/layout/parts.hpp"

namespace {

TEST(HandoffRecords, Cases) {
  rez::testing::RecordCases cases;
  cases.add<rez::item_file::Handoff>("Handoff").add<rez::layout::HandoffDoc>("HandoffDoc");
  EXPECT_GE(cases.run("src/v2/layout/testdata/records.txt"), 11);
}

}  // namespace
