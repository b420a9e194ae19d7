#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "project/targets/routes.hpp"
#include "project/targets/view.hpp"

namespace rez::targets {
namespace {

// The routes' bodies are declared where the routes are: a program linked
// from static libraries takes that file in only when something names it.
[[gnu::used]] void (*const g_routes)(api::Routes&) = &targets_routes::router;

TEST(TargetsViewRecords, Cases) {
  testing::RecordCases cases;
  cases.add<CommandView>("CommandView").add<AppView>("AppView").add<TargetsFileView>("TargetsFileView");
  cases.add<OfferedCandidate>("OfferedCandidate").add<DetectedFor>("DetectedFor");
  cases.add_declared("targets_routes::PatchBody").add_declared("targets_routes::PutBody");
  EXPECT_GE(cases.run("src/project/targets/testdata/records.txt"), 15);
}

}  // namespace
}  // namespace rez::targets
