/*
 * Runs the JSON forms of six bundle job records against the cases in a text file, each type
 * registered under the name the cases use.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "data_sync/bundles/follow.hpp"
#include "data_sync/bundles/import.hpp"
#include "data_sync/bundles/trust.hpp"

namespace rez::bundles {
namespace {

TEST(BundleJobRecords, Cases) {
  testing::RecordCases cases;
  cases.add<ImportBody>("ImportBody").add<TrustBody>("TrustBody").add<FollowBody>("FollowBody");
  cases.add<Follow>("Follow").add<BundleImport>("BundleImport").add<TrustedSource>("TrustedSource");
  // The lower bound makes the test fail if the case file shrinks or is emptied.
  EXPECT_GE(cases.run("src/data_sync/bundles/testdata/records.txt"), 20);
}

}  // namespace
}  // namespace rez::bundles
