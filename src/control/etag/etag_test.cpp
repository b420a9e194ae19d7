#include "control/etag/etag.hpp"

#include <gtest/gtest.h>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "service/bus/bus.hpp"

namespace rez::etag {
namespace {

TEST(Etag, TagChangesWithItsInputsOnly) {
  change_tracker::Tracker t("id-1");
  std::string_view files[] = {"comments.json"};
  std::string_view list[] = {"comments"};
  auto tag = weak_tag("comments?", t, 7, files, list, nullptr);
  ASSERT_EQ(tag.size(), 20u);
  EXPECT_TRUE(tag.starts_with("W/\"") && tag.ends_with("\""));
  EXPECT_EQ(tag, weak_tag("comments?", t, 7, files, list, nullptr));
  EXPECT_NE(tag, weak_tag("comments?a=1", t, 7, files, list, nullptr));
  EXPECT_NE(tag, weak_tag("comments?", t, 8, files, list, nullptr));
  t.bump("comments.json");
  auto after = weak_tag("comments?", t, 7, files, list, nullptr);
  EXPECT_NE(tag, after);
  t.bump("unrelated");
  EXPECT_EQ(after, weak_tag("comments?", t, 7, files, list, nullptr));
  EXPECT_NE(after, weak_tag("comments?", change_tracker::Tracker("id-2"), 7, files, list, nullptr));
}

TEST(Etag, DatabasePoolTagsMoveEvery30Seconds) {
  clock::ManualClock clk(1'700'000'010'000);
  change_tracker::Tracker t("id");
  change_tracker::set_database_pool_configured(true);
  auto a = weak_tag("r", t, 0, {}, {}, nullptr);
  clk.advance(5'000);
  EXPECT_EQ(a, weak_tag("r", t, 0, {}, {}, nullptr));
  clk.advance(30'000);
  EXPECT_NE(a, weak_tag("r", t, 0, {}, {}, nullptr));
  change_tracker::set_database_pool_configured(false);
  auto b = weak_tag("r", t, 0, {}, {}, nullptr);
  clk.advance(60'000);
  EXPECT_EQ(b, weak_tag("r", t, 0, {}, {}, nullptr));
}

TEST(Etag, ProjectStampFollowsTheProjectFiles) {
  testing::TempDir dir;
  testing::write_file(dir / "project.json", "{}");
  change_tracker::Tracker t("id");
  const std::filesystem::path project = dir.path();
  auto a = weak_tag("state?", t, 0, {}, {}, &project);
  EXPECT_EQ(a, weak_tag("state?", t, 0, {}, {}, &project));
  testing::write_file(dir / "state.json", R"({"step":1})");
  EXPECT_NE(a, weak_tag("state?", t, 0, {}, {}, &project));
  change_tracker::set_database_pool_configured(true);
  EXPECT_EQ(change_tracker::project_stamp(project), 0u);
  change_tracker::set_database_pool_configured(false);
}

TEST(Etag, IfNoneMatch) {
  const std::string tag = "W/\"00000000000000ab\"";
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"*", true},
      {"W/\"00000000000000ab\"", true},
      {"\"00000000000000ab\"", true},
      {"\"x\" ,  W/\"00000000000000ab\" ", true},
      {"\"00000000000000ac\"", false},
      {"", false},
  };
  for (auto c : cases) {
    http::Headers h;
    h.add("If-None-Match", c.header);
    EXPECT_EQ(matches(h, tag), c.want) << c.header;
  }
  EXPECT_FALSE(matches(http::Headers{}, tag));
  http::Headers bad;
  bad.add("if-none-match", "*\x7f");
  EXPECT_FALSE(matches(bad, tag));
}

}  // namespace
}  // namespace rez::etag

TEST(EtagBusMark, MovesWithTheProjectsNoticesOnly) {
  const auto before = rez::etag::bus_mark(std::string("bm-p1"), {"tasks"});
  (void)rez::bus::notify_project("bm-p2", "tasks");
  (void)rez::bus::notify_project("bm-p1", "records");
  EXPECT_EQ(rez::etag::bus_mark(std::string("bm-p1"), {"tasks"}), before);
  (void)rez::bus::notify_project("bm-p1", "tasks");
  EXPECT_NE(rez::etag::bus_mark(std::string("bm-p1"), {"tasks"}), before);
}
