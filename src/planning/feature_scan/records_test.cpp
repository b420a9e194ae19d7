/*
 * Tests how model replies are read into records: a table of cases from a data file, then
 * parse_reply on whole replies, both good and bad.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "planning/feature_scan/naming.hpp"

namespace rez::features_ai {
namespace {

TEST(FeatureNamingRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Answer>("Answer").add<TabA>("TabA").add<SectionA>("SectionA").add<FeatureA>("FeatureA");
  cases.add<State>("State").add<PageState>("PageState");
  // A result under 16 fails, so cases cannot quietly drop out of the data file.
  EXPECT_GE(cases.run("src/planning/feature_scan/testdata/records.txt"), 16);
}

// Nothing of a reply that does not read is used; text around the object is
// passed over.
TEST(FeatureNamingRecords, AReplyReadsWholeOrNotAtAll) {
  auto read = parse_reply("Here it is:\n{\"features\":[{\"title\":\"Pay a bill\",\"parts\":[\"a.ts\"]}]}\nDone.");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->features.size(), 1u);
  EXPECT_EQ(read->features[0].title, "Pay a bill");
  // The first feature is valid; the one wrong type deep in tabs must still reject the whole reply.
  auto bad = parse_reply(R"({"features":[{"title":"A"}],"tabs":[{"title":"T","features":[{"confidence":"high"}]}]})");
  ASSERT_FALSE(bad);
  // The message gives the zero-based path to the value, and column 81 is the closing quote of
  // "high".
  EXPECT_EQ(bad.error().message,
            "the reply is not the JSON asked for: tabs[0].features[0].confidence: invalid type: string \"high\", "
            "expected f64 at line 1 column 81");
  EXPECT_FALSE(parse_reply("no object here"));
}

}  // namespace
}  // namespace rez::features_ai
