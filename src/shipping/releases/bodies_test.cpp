// The release routes' bodies: the start body's defaults, its second key
// for the bench note and its plain boolean push; the publish body's
// channels kept apart from an absent key (the cases are in
// testdata/bodies.txt).
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "shipping/releases/publish.hpp"
#include "shipping/releases/start.hpp"

namespace rez::releases {
namespace {

TEST(ReleaseBodies, StartAndPublish) {
  testing::RecordCases cases;
  cases.add<ReleaseStartBody>("StartBody").add<ReleasePublishBody>("PublishBody");
  EXPECT_GE(cases.run("src/shipping/releases/testdata/bodies.txt"), 10);
}

}  // namespace
}  // namespace rez::releases
