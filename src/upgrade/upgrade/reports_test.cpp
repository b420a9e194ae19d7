// The upgrade's and the older-files export's reports, and the mark an
// upgrade under way leaves, as written and read back.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "upgrade/upgrade/export.hpp"
#include "upgrade/upgrade/upgrade.hpp"
#include "upgrade/upgrade/v1_files.hpp"

namespace rez::upgrade {
namespace {

TEST(UpgradeReports, Cases) {
  testing::RecordCases cases;
  cases.add<ProjectUpgrade>("ProjectUpgrade").add<WorkspaceUpgrade>("WorkspaceUpgrade");
  cases.add<UpgradeReport>("UpgradeReport").add<ExportV1Report>("V1ExportReport").add<UpgradeMarker>("Marker");
  EXPECT_GE(cases.run("src/upgrade/upgrade/testdata/records.txt"), 9);
}

// The mark as the landed code wrote it reads back with every value; written
// again it is the same pretty text.
TEST(UpgradeReports, MarkRoundTrip) {
  testing::TempDir d;
  const std::string text =
      "{\n  \"stamp\": \"20260101T000000Z\",\n  \"phase\": \"writing\",\n  \"created\": [\n    \"tasks\",\n    \"handoffs\"\n  ]\n}";
  testing::write_file(from_pg::marker_path(d.path()), text);
  auto m = read_marker(d.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stamp, "20260101T000000Z");
  EXPECT_EQ(m->phase, "writing");
  ASSERT_TRUE(write_marker(d.path(), m->stamp, m->phase, m->created));
  EXPECT_EQ(testing::read_file(from_pg::marker_path(d.path())), text);
  testing::write_file(from_pg::marker_path(d.path()), R"({"stamp":"20260101T000000Z","phase":"writing"})");
  EXPECT_FALSE(read_marker(d.path())) << "a mark without its list is no mark";
}

}  // namespace
}  // namespace rez::upgrade
