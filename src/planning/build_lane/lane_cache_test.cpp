// The lane read's cache over a real project folder: reused between polls,
// read again after the service's own writes and after another program
// changed the state file, never kept for a project that cannot be read.
#include "planning/build_lane/lane_cache.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"

namespace bl = rez::build_lane;
namespace ps = rez::project_state;

namespace {

std::string lane_of(const std::filesystem::path& root) {
  auto r = bl::lane_read(root, "p1");
  if (!r) return "error: " + r.error().message;
  return rez::json::write(*(*r)->find("lane"));
}

}  // namespace

TEST(LaneCache, ReusedUntilTheProjectsStateChangesByAnyHand) {
  rez::testing::TempDir dir;
  const auto root = dir.path();
  rez::project::Project p;
  p.meta.id = "p1";
  p.meta.title = "P1";
  ASSERT_TRUE(rez::project::save(root, p));

  const auto before = bl::lane_loads();
  EXPECT_EQ(lane_of(root), "\"full\"");
  EXPECT_EQ(lane_of(root), "\"full\"");
  EXPECT_EQ(bl::lane_loads(), before + 1);

  // The service's own write.
  ASSERT_TRUE(ps::update(root, "p1", [](ps::ProjectState& s) {
    s.lane = ps::Lane::Fast;
    return true;
  }));
  EXPECT_EQ(lane_of(root), "\"fast\"");
  EXPECT_EQ(bl::lane_loads(), before + 2);

  // Another program's: the state file rewritten behind the service's back.
  ps::ProjectState outside = ps::load(root, "p1");
  outside.lane = ps::Lane::Full;
  outside.current_step = 12345;
  const auto file = ps::state_path(root, "p1");
  ASSERT_TRUE(file);
  rez::testing::write_file(*file, ps::state_text(outside, true));
  EXPECT_EQ(lane_of(root), "\"full\"");
  EXPECT_EQ(bl::lane_loads(), before + 3);

  // An unknown project's failure is answered each time, never kept.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(bl::lane_read(root, "nope"));
  EXPECT_EQ(bl::lane_loads(), before + 5);
}
