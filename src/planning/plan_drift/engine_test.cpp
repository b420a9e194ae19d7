#include "planning/plan_drift/engine.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "planning/plan_drift/notices.hpp"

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

}  // namespace
}  // namespace rez::plan_drift
