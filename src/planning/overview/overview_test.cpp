// The overview route through the control plane in this process, over task
// files written on disk.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/overview/overview.hpp"
#include "project/project/record_test_json.hpp"

namespace rez::overview {
namespace {

using Plane = control_plane::InProcess;
using project::testing_json::at;
using project::testing_json::text;

TEST(OverviewRules, PercentagesTimesAndDays) {
  EXPECT_EQ(pct(0, 0), 0.0);
  EXPECT_EQ(pct(999, 1000), 99.9);
  EXPECT_EQ(pct(9999, 10000), 99.9);
  EXPECT_EQ(pct(1000, 1000), 100.0);
  EXPECT_EQ(pct(1, 3), 33.3);
  EXPECT_EQ(sortable_time("2024-01-02T03:04:05Z"), "2024-01-02T03:04:05.000000");
  EXPECT_EQ(sortable_time("2024-01-02T03:04:05.5Z"), "2024-01-02T03:04:05.500000");
  EXPECT_EQ(parse_day("1970-01-02"), std::optional<std::int64_t>(1));
  EXPECT_EQ(parse_day("2000-03-01T00:00"), std::optional<std::int64_t>(11017));
  EXPECT_EQ(parse_day("2000-3-1"), std::nullopt);
  EXPECT_FALSE(parse_scope("bad"));
  EXPECT_EQ(parse_scope("bad").error().message, "scope 'bad' must be one of: self, tree, all");
  EXPECT_EQ(*parse_scope(std::nullopt), Scope::Tree);
}

class Overview : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("REZ_STORE_FORMAT", "1", 1);
    plane = std::make_unique<Plane>();
    auto made = plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  void TearDown() override {
    plane.reset();
    ::unsetenv("REZ_STORE_FORMAT");
  }
  void tasks(std::size_t total, std::size_t done) const {
    std::string list;
    for (std::size_t i = 0; i < total; ++i) {
      if (!list.empty()) list += ",";
      list += R"({"id":"t)" + std::to_string(i) + R"(","title":"T","status":")" + (i < done ? "done" : "todo") +
              R"(","createdAt":"2026-01-01T00:00:00Z"})";
    }
    testing::write_file(plane->root() / "p1" / "tasks.json", R"({"tasks":[)" + list + R"(],"next":0,"migrated":[]})");
  }
  json::Value get(const std::string& query, unsigned want = 200) const {
    auto a = plane->call("GET", "/api/projects/p1/overview" + query);
    EXPECT_EQ(a.status, want) << a.body;
    return a.json();
  }
  std::unique_ptr<Plane> plane;
};

TEST_F(Overview, ScopeKeysAndProgress) {
  EXPECT_EQ(text(at(get("?scope=bad", 400), {"error"})), "scope 'bad' must be one of: self, tree, all");
  auto missing = plane->call("GET", "/api/projects/zz/overview");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(text(at(missing.json(), {"error"})), "no such project: zz");
  const json::Value none = get("?scope=self");
  std::vector<std::string> keys;
  for (const auto& [k, v] : none.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "breadcrumb", "scope", "projects", "children", "progress",
                                            "milestones", "epics", "readyCount", "ready", "review", "issues", "bugs",
                                            "questions", "decisions", "burnup", "activity", "artifacts", "warnings",
                                            "generatedAt", "ms"}));
  EXPECT_EQ(json::write(at(none, {"progress", "pct"})), "0.0");
  struct Case {
    std::size_t total, done;
    std::string pct;
  } cases[] = {{1000, 999, "99.9"}, {1000, 1000, "100.0"}, {1000, 0, "0.0"}};
  for (const auto& c : cases) {
    tasks(c.total, c.done);
    // A task file written on disk shows at the next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const json::Value o = get("?scope=self");
    EXPECT_EQ(json::write(at(o, {"progress", "pct"})), c.pct) << c.done;
    EXPECT_EQ(at(o, {"progress", "total"}), json::Value(std::uint64_t(c.total)));
  }
  EXPECT_EQ(at(get(""), {"readyCount"}), json::Value(std::uint64_t(1000)));
}

}  // namespace
}  // namespace rez::overview
