/*
 * Checks the JSON records of the sync API's answers and request bodies against case files, with
 * each type registered under the name given beside it.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "data_sync/data_sync_api/bodies.hpp"
#include "data_sync/data_sync_api/report.hpp"

namespace rez::data_sync_api {
namespace {

TEST(SyncAnswerRecords, Cases) {
  testing::RecordCases cases;
  cases.add<CheckpointAnswer>("CheckpointAnswer").add<SyncNowAnswer>("SyncNowAnswer");
  cases.add<EnableAnswer>("EnableAnswer").add<TargetState>("TargetState").add<TrustedKey>("TrustedKey");
  cases.add<GitProbe>("GitProbe").add<ProjectSyncFacts>("ProjectSyncFacts").add<StatusReport>("StatusReport");
  // The lower bound makes the test fail if the run yields fewer cases than expected, for instance
  // after the file was cut short.
  EXPECT_GE(cases.run("src/data_sync/data_sync_api/testdata/records.txt"), 12);
}

TEST(SyncBodyRecords, Cases) {
  testing::RecordCases cases;
  cases.add<EnableBody>("EnableBody").add<NewDeviceKeyBody>("NewDeviceKeyBody").add<FocusBody>("FocusBody");
  cases.add<ProjectSettingsBody>("ProjectSettingsBody").add<PullBody>("PullBody").add<GuardBody>("GuardBody");
  cases.add<ResolveBody>("ResolveBody").add<DiffBody>("DiffBody");
  // Raise this bound when cases are added, or their later loss goes unnoticed.
  EXPECT_GE(cases.run("src/data_sync/data_sync_api/testdata/bodies.txt"), 30);
}

}  // namespace
}  // namespace rez::data_sync_api
