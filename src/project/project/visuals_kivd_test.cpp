// Where the guide shows a project's assets, on the real program.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

// Both answers are compared as whole body text, so the key order and the absence of extra keys are
// checked too.
TEST(VisualsOnKivd, NamesTheBlocksThatShowEachAssetAndTheFilesNoneShows) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  // No assets folder yet: nothing unattached.
  auto bare = s.call("GET", "/api/projects/p1/visuals");
  ASSERT_EQ(bare.status, 200u) << bare.body;
  EXPECT_EQ(bare.body, R"({"attached":[],"unattached":[]})");

  // The images are written straight into the project's folder, not through the API, so the listing
  // has to pick them up from disk.
  const auto assets = s.home.root() / "p1" / "assets";
  rez::testing::write_file(assets / "a.png", "A");
  rez::testing::write_file(assets / "b.png", "B");
  auto step = s.call("POST", "/api/projects/p1/steps", R"({"title":"Build"})");
  ASSERT_EQ(step.status, 200u) << step.body;
  const std::string stp = kf::str(step.json(), "stepId");
  // Only a.png gets a block; b.png stays without one, so each list ends up with exactly one entry.
  auto image = s.call("POST", "/api/projects/p1/blocks",
                      R"({"stepId":")" + stp + R"(","type":"image","props":{"assetId":"a.png","name":"Front"}})");
  ASSERT_EQ(image.status, 200u) << image.body;
  const std::string blk = kf::str(image.json(), "blockId");
  auto got = s.call("GET", "/api/projects/p1/visuals");
  ASSERT_EQ(got.status, 200u) << got.body;
  // An attached entry carries its block's and step's ids, the step title and the block's name
  // prop, while an unattached one has the assetId alone.
  EXPECT_EQ(got.body, R"({"attached":[{"assetId":"a.png","blockId":")" + blk + R"(","blockType":"image","stepId":")" +
                          stp + R"(","stepTitle":"Build","name":"Front"}],"unattached":[{"assetId":"b.png"}]})");

  auto nope = s.call("GET", "/api/projects/nope/visuals");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no such project: nope");
  // The "!" makes the id itself invalid, which answers 400, whereas the well-formed but unknown
  // "nope" above answers 404.
  auto bad = s.call("GET", "/api/projects/Bad!/visuals");
  EXPECT_EQ(bad.status, 400u) << bad.body;
}
