#include "project/collection_tags/collection_tags.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "control/etag/etag.hpp"

namespace rez::api {
namespace {

using V = std::vector<std::string>;

TEST(CollectionDeps, ByCollectionName) {
  struct Case {
    std::string_view col;
    std::optional<std::string_view> query;
    std::string resource;
    V first, second, files;
  } cases[] = {
      {"prd", std::nullopt, "c/prd?", {"prd"}, {}, {"prd.json"}},
      {"tasks", "a=1&view=index", "c/tasks?a=1&view=index", {"tasks"}, {}, {"tasks.json"}},
      {"tasks", "view=indexes", "c/tasks?view=indexes", {"tasks", "outline", "state", "project"},
       {"tasks", "state", "project"}, {"tasks.json", "outline_edges.json", "state.json", "project.json"}},
      {"scope", "", "c/scope?", {"scope"}, {}, {"scope.json"}},
      {"brainstorm", std::nullopt, "c/brainstorm?", {"brainstorm"}, {}, {"brainstorm.json"}},
      {"technology", std::nullopt, "c/technology?", {"project"}, {}, {"project.json"}},
      {"outline_edges", std::nullopt, "c/outline_edges?", {"outline"}, {}, {"outline_edges.json"}},
      {"design", "q=x", "c/design?q=x", {"records:design", "project"}, {}, {"records/design.json", "project.json"}},
      {"Prd", std::nullopt, "c/Prd?", {"records:Prd", "project"}, {}, {"records/Prd.json", "project.json"}},
      {"../x", std::nullopt, "c/../x?", {"records:../x", "project"}, {}, {"project.json"}},
      {"a\\b", std::nullopt, "c/a\\b?", {"records:a\\b", "project"}, {}, {"project.json"}},
  };
  for (const auto& c : cases) {
    auto d = collection_deps(c.col, c.query);
    EXPECT_EQ(d.resource, c.resource);
    EXPECT_EQ(d.first, c.first) << c.col;
    EXPECT_EQ(d.second, c.second) << c.col;
    EXPECT_EQ(d.files, c.files) << c.col;
  }
}

TEST(CollectionReadTag, ChangesWithWhatTheReadDependsOn) {
  testing::TempDir t;
  const auto dir = t.path();
  testing::write_file(dir / "prd.json", "{}");
  testing::write_file(dir / "scope.json", "{}");
  change_tracker::Tracker tracker("test-identity");
  std::atomic<std::uint64_t> counter{5};
  auto tag = [&](std::string_view col, std::optional<std::string_view> q = std::nullopt) {
    return collection_read_tag(tracker, counter, dir, col, q);
  };

  const auto prd = tag("prd"), scope = tag("scope");
  EXPECT_TRUE(prd.starts_with("W/\"") && prd.size() == 20) << prd;
  EXPECT_EQ(prd, tag("prd"));
  EXPECT_NE(tag("design", "a=1"), tag("design", "a=2"));

  // A file of the project folder: only the collections that read it move.
  testing::write_file(dir / "prd.json", R"({"title":"changed"})");
  EXPECT_NE(prd, tag("prd"));
  EXPECT_EQ(scope, tag("scope"));

  // A change recorded under "outline" moves the full task read only.
  const auto narrow = tag("tasks", "view=index"), full = tag("tasks");
  tracker.bump("outline");
  EXPECT_EQ(narrow, tag("tasks", "view=index"));
  EXPECT_NE(full, tag("tasks"));

  // A name that could leave the records folder reads project.json alone.
  const auto escaped = tag("../x");
  testing::write_file(dir / "x.json", "[1,2,3]");
  testing::write_file(dir / "records/../x.json", "[1,2,3,4]");
  EXPECT_EQ(escaped, tag("../x"));
  testing::write_file(dir / "project.json", "{}");
  EXPECT_NE(escaped, tag("../x"));

  const auto design = tag("design");
  counter = 6;
  EXPECT_NE(design, tag("design"));

  // The window sends the tag back; the ordinary match test accepts it.
  http::Headers h;
  h.add("If-None-Match", tag("design"));
  EXPECT_TRUE(etag::matches(h, tag("design")));
  EXPECT_FALSE(etag::matches(h, tag("scope")));
}

}  // namespace
}  // namespace rez::api
