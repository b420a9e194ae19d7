#include "planning/plan_drift/engine.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/plan_drift/notices.hpp"
#include "project/project/create.hpp"
#include "project/collections/task_list_change.hpp"

namespace rez::plan_drift {
namespace {

json::Object object_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object{};
}

TEST(PlanDriftEngine, FollowedItemsWalkTheRootsAsAStack) {
  const json::Object items = object_of(
      R"({"A":{"id":"A"},"B":{"id":"B","parent":"A"},"C":{"id":"C","parent":"B"},"D":{"id":"D","parent":"X"},)"
      R"("E":{"id":"E","parent":"A"},"L1":{"id":"L1","parent":"L2"},"L2":{"id":"L2","parent":"L1"}})");
  EXPECT_EQ(followed_order(items, {"A"}), (std::vector<std::string>{"A", "E", "B", "C"}));
  EXPECT_EQ(followed_order(items, {"gone", "L1"}), (std::vector<std::string>{"L1", "L2"}));
  // The set keeps a root that is no longer an item; the order leaves it out.
  const auto set = followed_items(items, {"gone", "D"});
  EXPECT_TRUE(set.contains("gone") && set.contains("D") && set.size() == 2u);
  EXPECT_EQ(followed_order(items, {"X"}), (std::vector<std::string>{"D"}));
}

TEST(PlanDriftEngine, ClipSummaryAndFingerprint) {
  const std::string threes = std::string(1998, 'a') + "\xE2\x82\xAC";  // 2,001 bytes, the last character three
  EXPECT_EQ(clip_text(threes, 2000),
            std::string(1998, 'a') + "\xE2\x80\xA6 (3 more bytes: rez_plan_doc or GET /api/plans/:id has all of it)");
  EXPECT_EQ(clip_text(std::string(2000, 'b'), 2000), std::string(2000, 'b'));
  struct Case {
    const char* counts;
    const char* sentence;
  } cases[] = {
      {R"({"added":0,"changed":0,"removed":0,"items":0,"docs":0,"fields":0})",
       "the plan has not changed since you last acknowledged it"},
      {R"({"added":1,"changed":2,"removed":0,"items":3,"docs":2,"fields":0})",
       "2 plan documents and 3 items changed since the project last acknowledged it (items: 1 added, 2 changed)"},
      {R"({"added":0,"changed":1,"removed":0,"items":1,"docs":1,"fields":1})",
       "1 plan document, 1 item and 1 field definition changed since the project last acknowledged it"},
      {R"({"added":0,"changed":0,"removed":2,"items":2,"docs":0,"fields":0})",
       "2 items changed since the project last acknowledged it (items: 2 removed)"},
  };
  for (const auto& c : cases) {
    json::Object report;
    report.push_back("counts", json::Value(object_of(c.counts)));
    EXPECT_EQ(summary(report), c.sentence) << c.counts;
  }
  // The tasks spawned from a change never move the fingerprint.
  const json::Object a = object_of(
      R"({"items":{"added":[],"changed":[{"id":"t","tasks":[{"id":"x"}]}],"removed":[]},"docs":[{"path":"p","tasks":[]}],"fields":[],"ackedRev":"4"})");
  const json::Object b = object_of(
      R"({"items":{"added":[],"changed":[{"id":"t","tasks":[]}],"removed":[]},"docs":[{"path":"p","tasks":[{"id":"y"}]}],"fields":[],"ackedRev":"4"})");
  EXPECT_EQ(fingerprint(a), fingerprint(b));
  const std::string label = rev_label(7, a);
  EXPECT_EQ(label.substr(0, 2), "7.");
  EXPECT_EQ(label.size(), 10u);
  EXPECT_EQ(notice_key("q3", "plan_links_001", "sha256:00ff12ab00ff12ab"), "plan-drift:q3:plan_links_001:00ff12ab00ff12ab");
}

TEST(PlanDriftEngine, ChangesThatMatter) {
  struct Case {
    const char* kind;
    std::optional<std::string> collection;
    bool matters;
  } cases[] = {{"*", std::nullopt, true},           {"tasks", std::nullopt, true},
               {"records", std::nullopt, true},     {"records", "tasks", true},
               {"records", "ask_questions", false}, {"records", "plan_fields", true},
               {"project", std::nullopt, false},    {"outline", std::nullopt, true}};
  for (const auto& c : cases) EXPECT_EQ(change_matters(c.kind, c.collection), c.matters) << c.kind;
}

// A plan on disk against the state acknowledged before it moved: each item is
// found as added, changed, moved out or deleted, with the follower's tasks
// spawned from it.
TEST(PlanDriftEngine, AnExactReportOverAPlanOnDisk) {
  testing::TempDir dir;
  const auto& root = dir.path();
  ASSERT_TRUE(project::create(root, "plan", "Plan", std::string("plan")).has_value());
  ASSERT_TRUE(project::create(root, "app", "App", std::nullopt).has_value());
  struct Item {
    const char* id;
    const char* kind;
    const char* parent;
    const char* title;
  };
  auto write_items = [&](std::vector<Item> items) {
    auto wrote = tasks::change_raw(root, "plan", [&](tasks::TaskList& list) -> Result<bool, std::string> {
      list.tasks.clear();
      for (const auto& i : items) {
        v2_tasks::Task t;
        t.id = i.id;
        t.title = i.title;
        t.status = "todo";
        t.kind = i.kind;
        t.created_at = "2025-01-01T00:00:00Z";
        if (i.parent) t.parent = i.parent;
        list.tasks.push_back(std::move(t));
      }
      return true;
    });
    ASSERT_TRUE(wrote.has_value()) << wrote.error();
  };
  write_items({{"task_001", "epic", nullptr, "E1"},
               {"task_002", "story", "task_001", "S1"},
               {"task_003", "story", "task_001", "S2"},
               {"task_004", "epic", nullptr, "E2"},
               {"task_005", "story", "task_004", "S3"}});
  auto spawned = tasks::change_raw(root, "app", [&](tasks::TaskList& list) -> Result<bool, std::string> {
    for (const char* from : {"task_002", "task_003"}) {
      v2_tasks::Task t;
      t.id = std::string(from) == "task_002" ? "task_001" : "task_002";
      t.title = std::string("do ") + from;
      t.status = "todo";
      t.created_at = "2025-01-01T00:00:00Z";
      t.links.push_back(project::Link{"spawnedFrom", from, std::string("plan"), std::nullopt, std::nullopt, "1"});
      list.tasks.push_back(std::move(t));
    }
    return true;
  });
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto state = followed_state(root, "plan", {"task_001"}, {});
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(json::write(json::Value((*state)["items"])).find("task_005"), std::string::npos);
  (*state)["items"].as_object().push_back("task_099", json::Object{{"title", "Gone"}, {"kind", "story"}});

  // S1 retitled, S2 moved under E2, S4 new under E1.
  write_items({{"task_001", "epic", nullptr, "E1"},
               {"task_002", "story", "task_001", "S1b"},
               {"task_003", "story", "task_004", "S2"},
               {"task_004", "epic", nullptr, "E2"},
               {"task_005", "story", "task_004", "S3"},
               {"task_006", "story", "task_001", "S4"}});
  plans::PlanLink link;
  link.id = "plan_links_001";
  link.project = "app";
  link.items = {"task_001"};
  link.exists = true;
  auto report = compute(root, "plan", link, *state, false);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  const json::Value& items = (*report)["items"];
  auto ids = [&](std::string_view which) {
    std::vector<std::string> out;
    for (const auto& e : items.find(which)->as_array()) out.push_back(e.find("id")->as_string());
    return out;
  };
  EXPECT_EQ(ids("added"), (std::vector<std::string>{"task_006"}));
  EXPECT_EQ(ids("changed"), (std::vector<std::string>{"task_002"}));
  EXPECT_EQ(ids("removed"), (std::vector<std::string>{"task_003", "task_099"}));
  const json::Value& changed = items.find("changed")->as_array()[0];
  EXPECT_EQ(json::write(*changed.find("changes")),
            R"([{"field":"title","label":"title","was":"S1","now":"S1b"}])");
  EXPECT_EQ(changed.find("tasks")->as_array().at(0).find("id")->as_string(), "task_001");
  const json::Array& removed = items.find("removed")->as_array();
  EXPECT_EQ(removed[0].find("why")->as_string(), "moved out from under the items this project follows");
  EXPECT_EQ(removed[0].find("tasks")->as_array().at(0).find("id")->as_string(), "task_002");
  EXPECT_EQ(removed[1].find("why")->as_string(), "deleted from the plan");
  EXPECT_TRUE(removed[1].find("tasks")->as_array().empty());
}

// A plan that cannot be looked at is the refresh's error, which the loop
// logs; a plan that is not there has no notices.
TEST(PlanDriftNotices, APlanThatCannotBeLookedAtIsAnErrorNotNoNotices) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "not a folder");
  auto broken = refresh_notices(dir / "file", "plan1", false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, api::RecordError::Kind::Store);
  EXPECT_EQ(broken.error().text, "Not a directory");
  auto missing = refresh_notices(dir.path(), "plan1", false);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace rez::plan_drift
