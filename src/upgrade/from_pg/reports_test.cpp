// The move's reports and its done mark, as written and read back: every
// member always there (none as null), in one order.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "upgrade/from_pg/marker.hpp"
#include "upgrade/from_pg/move.hpp"
#include "upgrade/from_pg/verify.hpp"

namespace rez::from_pg {
namespace {

TEST(FromPgReports, Cases) {
  testing::RecordCases cases;
  cases.add<Difference>("RowDifference").add<CollectionComparison>("CollectionVerify");
  cases.add<ProjectVerification>("ProjectVerify").add<Verification>("VerifyReport");
  cases.add<ProjectMove>("ProjectMove").add<MoveReport>("MoveReport").add<PgMigrationMarker>("Done");
  EXPECT_GE(cases.run("src/upgrade/from_pg/testdata/records.txt"), 12);
}

// The done mark a project's move leaves: what the landed code wrote reads
// back with every value, pretty text written back the same.
TEST(FromPgReports, DoneMarkRoundTrip) {
  testing::TempDir d;
  const std::string text =
      "{\n  \"source\": \"postgres\",\n  \"stamp\": \"s1\",\n  \"fingerprint\": \"f\",\n  \"at\": "
      "\"2026-01-01T00:00:00Z\",\n  \"verified\": true\n}\n";
  testing::write_file(marker_file(d.path()), text);
  auto m = read_pg_marker(d.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stamp, "s1");
  EXPECT_EQ(m->fingerprint, "f");
  EXPECT_TRUE(m->verified);
  testing::TempDir again;
  ASSERT_TRUE(write_pg_marker(again.path(), *m));
  EXPECT_EQ(testing::read_file(marker_file(again.path())), text);
  // A mark without `verified` is a mark not yet verified; one without its
  // time is no mark.
  testing::write_file(marker_file(d.path()), R"({"source":"postgres","stamp":"s","fingerprint":"f","at":"a"})");
  auto unverified = read_pg_marker(d.path());
  ASSERT_TRUE(unverified);
  EXPECT_FALSE(unverified->verified);
  testing::write_file(marker_file(d.path()), R"({"source":"postgres","stamp":"s","fingerprint":"f","verified":true})");
  EXPECT_FALSE(read_pg_marker(d.path()));
}

}  // namespace
}  // namespace rez::from_pg
