// The Inbox notices of a plan's changes over a plan and a follower on disk:
// one notice per change of what the follower follows, its list of changes
// cut at twelve, nothing asked or sent again while nothing changed, and the
// notice of an older change dismissed when a newer one comes.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/testing.hpp"
#include "planning/plan_drift/notices.hpp"
#include "project/collections/plan_specs.hpp"
#include "planning/questions/list.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_list_change.hpp"

namespace rez::plan_drift {
namespace {

// The plan `plan_id`: epic task_001 and the stories task_002… under it, each
// story new since the last call journalled as the records API journals it.
void write_plan_items(const fs::path& root, const std::string& plan_id, int stories) {
  std::vector<std::string> made;
  auto wrote = tasks::change_raw(root, plan_id, [&](tasks::TaskList& list) -> Result<bool, std::string> {
    std::vector<v2_tasks::Task> before = std::move(list.tasks);
    list.tasks.clear();
    for (int i = 0; i <= stories; ++i) {
      v2_tasks::Task t;
      t.id = "task_" + std::string(i + 1 < 10 ? "00" : "0") + std::to_string(i + 1);
      t.title = i == 0 ? "Epic" : "Story " + std::to_string(i);
      t.status = "todo";
      t.kind = i == 0 ? "epic" : "story";
      if (i > 0) t.parent = "task_001";
      t.created_at = "2025-01-01T00:00:00Z";
      if (std::none_of(before.begin(), before.end(), [&](const auto& o) { return o.id == t.id; }))
        made.push_back(t.id);
      list.tasks.push_back(std::move(t));
    }
    return true;
  });
  ASSERT_TRUE(wrote.has_value()) << wrote.error();
  for (const auto& id : made)
    ASSERT_TRUE(changelog::append(root, plan_id, "record_create",
                                  json::Value(json::Object{{"collection", "tasks"}, {"id", id}})));
}

std::vector<questions::QuestionData> notices_of(const fs::path& root, const std::string& project) {
  std::vector<questions::QuestionData> out;
  if (auto qs = questions::list_raw(root, project))
    for (const auto& q : *qs)
      if (q.source && q.source->starts_with("plan-drift:")) out.push_back(q);
  return out;
}

TEST(PlanDriftNotices, OneNoticePerChangeCutAtTwelveAndNeverTwice) {
  testing::TempDir dir;
  const fs::path& root = dir.path();
  // A plan id of this test's own: the last fingerprints seen are kept per
  // plan and link for the whole process.
  const std::string plan = "notice-plan";
  ASSERT_TRUE(project::create(root, plan, "Notice Plan", std::string("plan")).has_value());
  ASSERT_TRUE(project::create(root, "follower", "Follower", std::nullopt).has_value());
  write_plan_items(root, plan, 0);
  auto link = records::create_record(root, plan, plans::plan_links_spec(), std::string("follower"), std::nullopt,
                                     json::Object{{"project", "follower"},
                                                  {"items", json::Array{json::Value("task_001")}},
                                                  {"docs", json::Array{}}});
  ASSERT_TRUE(link) << link.error().text;
  const json::Value* rec = link->find("record") ? link->find("record") : &*link;
  const std::string link_id = rec->find("id")->as_string();
  auto follows = project::edit(root, "follower", "plan_link", [&](project::Project& p) -> Result<json::Value> {
    p.meta.plan = project::PlanRef{plan, link_id};
    return json::Value(json::Object{{"plan", plan}, {"link", link_id}});
  });
  ASSERT_TRUE(follows) << follows.error().message;

  // The epic came since the link: one notice of one line, and its event.
  auto first = refresh_notices(root, plan, false);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->size(), 1u);
  auto notices = notices_of(root, "follower");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].status, "open");
  EXPECT_EQ(notices[0].title, "Plan \xE2\x80\x9CNotice Plan\xE2\x80\x9D changed since you last looked");
  EXPECT_NE(notices[0].body.value_or("").find("- added: task_001 \xE2\x80\x9C" "Epic\xE2\x80\x9D\n"),
            std::string::npos)
      << notices[0].body.value_or("");
  EXPECT_EQ(notices[0].body.value_or("").find("more (rez_plan_drift"), std::string::npos);

  // Nothing changed: nothing asked, nothing sent.
  auto again = refresh_notices(root, plan, false);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(notices_of(root, "follower").size(), 1u);

  // Thirteen stories more: a newer notice replaces the older one, its list
  // twelve lines and one that counts the other two.
  write_plan_items(root, plan, 13);
  auto newer = refresh_notices(root, plan, false);
  ASSERT_TRUE(newer) << newer.error().text;
  EXPECT_EQ(newer->size(), 1u);
  notices = notices_of(root, "follower");
  ASSERT_EQ(notices.size(), 2u);
  int open = 0;
  for (const auto& q : notices) {
    if (q.status != "open") {
      EXPECT_EQ(q.status, "dismissed");
      ASSERT_TRUE(q.answer && q.answer->text);
      EXPECT_EQ(*q.answer->text, "plan-drift: replaced by a newer change of the plan, or acknowledged");
      continue;
    }
    ++open;
    const std::string body = q.body.value_or("");
    EXPECT_NE(body.find("- and 2 more (rez_plan_drift lists them all)\n"), std::string::npos) << body;
    std::size_t lines = 0;
    for (std::size_t at = body.find("\n- "); at != std::string::npos; at = body.find("\n- ", at + 1)) ++lines;
    EXPECT_EQ(lines, 13u) << body;
  }
  EXPECT_EQ(open, 1);
}

}  // namespace
}  // namespace rez::plan_drift
