/*
 * Checks the planning helpers in process, without a server, by calling them directly and comparing
 * the results. The collection, hierarchy, parent walk and row cases work on values built in
 * memory, while the helper and link cases use a temporary directory. The link case depends on its
 * order of steps: projects first, then the link records, then the reference each project keeps to
 * a link, because a link's id is known only once its record is made. After that load_links joins
 * both sides and the query functions run over its result.
 */
#include "planning/plans/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/plans/helpers.hpp"
#include "project/collections/plan_specs.hpp"
#include "planning/plans/read.hpp"
#include "project/collections/declared.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_fields.hpp"

namespace rez::plans {
namespace {

// Keeps the order of the specs, so comparing the ids also checks where a collection was put.
std::vector<std::string> ids_of(const std::vector<project::CollectionSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.id);
  return out;
}

TEST(PlanCollections, APlanGainsItsThreeOnceAndKeepsItsOwn) {
  project::Project plan;
  plan.meta.project_type = "plan";
  std::vector<project::CollectionSpec> specs;
  ensure_plan_collections(specs, plan);
  // The second call on the same list must find the three ids already there; if it added them again
  // the list would hold six.
  ensure_plan_collections(specs, plan);
  EXPECT_EQ(ids_of(specs), (std::vector<std::string>{"plan_fields", "plan_views", "plan_links"}));
  EXPECT_EQ(specs[0].label, "Custom fields");
  EXPECT_EQ(specs[0].fields.size(), 3u);
  // Dereferences the list of allowed values, so this also relies on the first field of plan_views
  // having one.
  EXPECT_EQ(specs[1].fields[0].values->size(), 6u);
  EXPECT_EQ(specs[2].fields[4].name, "ackedState");

  // The id alone marks a collection as present. This one has no fields, yet it is kept in first
  // place with its own label, and the two that are missing go in after it.
  project::CollectionSpec own;
  own.id = "plan_links";
  own.label = "Mine";
  std::vector<project::CollectionSpec> with_own{own};
  ensure_plan_collections(with_own, plan);
  EXPECT_EQ(ids_of(with_own), (std::vector<std::string>{"plan_links", "plan_fields", "plan_views"}));
  EXPECT_EQ(with_own[0].label, "Mine");

  project::Project other;
  other.meta.project_type = "coding";
  std::vector<project::CollectionSpec> untouched;
  ensure_plan_collections(untouched, other);
  EXPECT_TRUE(untouched.empty());
}

// A nullopt parent stands for an item at the top level. Kinds are matched by exact case: "epic"
// may sit under "phase" but "Epic" may not. A task may sit under an epic, yet not directly under a
// phase.
TEST(PlanHierarchy, PairsTheRuleAllows) {
  struct Case {
    const char* child;
    std::optional<std::string> parent;
    bool ok;
  } cases[] = {
      {"phase", std::nullopt, true}, {"phase", "epic", false},     {"milestone", "milestone", false},
      {"Epic", "phase", false},      {"feature", "story", false},  {"task", "epic", true},
      {"question", "milestone", true}, {"epic", "phase", true},    {"story", "epic", true},
      {"task", "phase", false},
  };
  for (const auto& c : cases) EXPECT_EQ(collections::parent_kind_allowed(c.child, c.parent), c.ok) << c.child;
}

TEST(PlanAncestors, CutAt32AndStopOnALoop) {
  std::map<std::string, v2_tasks::Task, std::less<>> items;
  // Builds one chain from i0 up to i39. i39 is the root, so i0 has 39 ancestors and a result of 32
  // can only come from the cap, not from the chain running out.
  for (int i = 0; i < 40; ++i) {
    v2_tasks::Task t;
    t.id = "i" + std::to_string(i);
    if (i + 1 < 40) t.parent = "i" + std::to_string(i + 1);
    items[t.id] = t;
  }
  // Hands out pointers into the map. Map nodes stay in place when others are added, so adding A
  // and B below does not disturb them, and the capture by reference lets the same lookup see both.
  ItemLookup lookup = [&](std::string_view id) -> const v2_tasks::Task* {
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
  };
  EXPECT_EQ(ancestors(lookup, "i0").size(), 32u);
  items["A"].id = "A";
  items["A"].parent = "B";
  items["B"].id = "B";
  items["B"].parent = "A";
  // The walk goes from A to B and back to A, then stops because B was already met. The starting
  // item may therefore appear once in its own chain.
  EXPECT_EQ(ancestors(lookup, "A"), (std::vector<std::string>{"B", "A"}));
}

TEST(PlanRows, ItemRowShowsNullsForAbsentAndNonFinite) {
  v2_tasks::Task t;
  t.id = "task_001";
  t.title = "S1";
  t.kind = "story";
  t.status = "todo";
  // JSON has no NaN, so a non-finite estimate has to come out as null, like one that was never
  // set.
  t.estimate = std::nan("");
  t.created_at = "2025-01-01T00:00:00Z";
  t.plan.start = "2025-02-01";
  t.plan.fields.push_back("plan_fields_002", "a");
  // Compares the whole text, which pins the order of the keys and the explicit null of each absent
  // value as well as the values themselves.
  EXPECT_EQ(json::write(json::to_value(item_json(t, 3))),
            R"({"id":"task_001","title":"S1","body":null,"kind":"story","status":"todo","parent":null,)"
            R"("assignee":null,"estimate":null,"priority":null,"labels":[],"start":"2025-02-01","end":null,)"
            R"("duration":null,"baseline":null,"fields":{"plan_fields_002":"a"},"links":[],"order":3,)"
            R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":null})");
  project::Meta m;
  m.id = "q3";
  m.title = "Q3";
  // An empty summary differs from an absent one: it is shown as "" and not as null. The project
  // type is left unset here, and the row still says "plan".
  m.summary = "";
  EXPECT_EQ(json::write(json::to_value(plan_json(m))),
            R"({"id":"q3","title":"Q3","family":"planning","type":"plan","parentId":null,"description":"",)"
            R"("createdAt":null})");
}

TEST(PlanHelpers, LastLinesIndexAndTheVerdictBeforeAnApproval) {
  testing::TempDir dir;
  // Mixes both line endings and leaves the last line without one: the "\r" must be dropped and
  // "three" must still count as a line.
  testing::write_file(dir / "log", "one\r\ntwo\nthree");
  // Asking for more lines than the file has gives all of them, in file order.
  EXPECT_EQ(last_lines(dir / "log", 5), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(last_lines(dir / "log", 2), (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(last_lines(dir / "missing", 3).empty());
  EXPECT_TRUE(is_index(std::string("index")));
  EXPECT_FALSE(is_index(std::string("Index")));
  EXPECT_FALSE(is_index(std::nullopt));
  // There is a result only when the later of the two is an approval and the earlier is another
  // verdict. With changes on the 1st and approve on the 2nd, either argument order gives
  // "changes". If changes is the later one, if one side is missing, or if both are approvals, the
  // result is empty.
  const VerdictEntry changes{"changes", "2025-01-01"}, approve{"approve", "2025-01-02"};
  EXPECT_EQ(before_approval(changes, approve)->verdict, "changes");
  EXPECT_EQ(before_approval(approve, changes)->verdict, "changes");  // the later by time, whatever the order
  EXPECT_EQ(before_approval(VerdictEntry{"approve", "2025-01-01"}, VerdictEntry{"changes", "2025-01-02"}),
            std::nullopt);
  EXPECT_EQ(before_approval(std::nullopt, approve), std::nullopt);
  EXPECT_EQ(before_approval(approve, VerdictEntry{"approve", "2025-01-03"}), std::nullopt);
  EXPECT_EQ(invalid("bad").kind, api::RecordError::Kind::BadRequest);
}

}  // namespace
}  // namespace rez::plans

namespace rez::plans {
namespace {

// The plan's link rows joined with the projects they name: a follower, a
// project made from the plan that now follows another link, and a record
// whose project is gone, with the queries over them.
TEST(PlanLinks, RowsJoinTheProjectsTheyName) {
  testing::TempDir dir;
  const std::filesystem::path& root = dir.path();
  ASSERT_TRUE(project::create(root, "links-plan", "Plan", std::string("plan")).has_value());
  // Each of these takes its id as its title, so the rows below show whether a title came from the
  // project or from the link record.
  for (const char* p : {"follower", "elsewhere"}) ASSERT_TRUE(project::create(root, p, p, std::nullopt).has_value());
  // Makes one link record and returns its id, or an empty string after a failed expectation, so
  // that the test goes on and reports the rows too.
  auto make = [&](const char* project, json::Value items, std::optional<std::string> title) {
    auto rec = records::create_record(root, "links-plan", plan_links_spec(), std::move(title), std::nullopt,
                                      json::Object{{"project", project}, {"items", std::move(items)}, {"docs", json::Array{}}});
    EXPECT_TRUE(rec) << rec.error().text;
    // Takes the record from under "record" when the answer wraps it, and otherwise treats the
    // answer itself as the record.
    const json::Value* r = rec && rec->find("record") ? rec->find("record") : rec ? &*rec : nullptr;
    return r ? r->find("id")->as_string() : std::string();
  };
  const std::string l1 = make("follower", json::Array{json::Value("task_001"), json::Value("task_002")},
                              std::string("ignored"));
  const std::string l2 = make("elsewhere", json::Array{}, std::string("Made from the plan"));
  // No project named "gone" is ever created, so this record is the link whose project is missing.
  const std::string l3 = make("gone", json::Array{}, std::string("Old title"));
  // Following is stored in the project's own meta, not in the link record. The ASSERT inside
  // leaves only this lambda, not the whole test.
  auto follow = [&](const char* project, const std::string& link) {
    auto e = project::edit(root, project, "plan_link", [&](project::Project& p) -> Result<json::Value> {
      p.meta.plan = project::PlanRef{"links-plan", link};
      return json::Value();
    });
    ASSERT_TRUE(e) << e.error().message;
  };
  follow("follower", l1);
  // Names the right plan but a link id that no record has. Both ids must match, so this project
  // exists without following.
  follow("elsewhere", "plan_links_other");
  auto links = load_links(root, "links-plan");
  ASSERT_TRUE(links) << links.error().text;
  std::vector<std::string> rows;
  for (const auto& l : *links)
    rows.push_back(l.project + " title=" + l.title + " items=" + std::to_string(l.items.size()) +
                   (l.exists ? " exists" : "") + (l.follows ? " follows" : "") + (l.parent_id ? " parent" : ""));
  // An existing project shows its own title, which is why "ignored" does not appear; the missing
  // one falls back to the title kept in its record.
  EXPECT_EQ(rows, (std::vector<std::string>{"follower title=follower items=2 exists follows",
                                            "elsewhere title=elsewhere items=0 exists",
                                            "gone title=Old title items=0"}));
  EXPECT_EQ(links->at(0).items, (std::vector<std::string>{"task_001", "task_002"}));
  EXPECT_EQ(existing_projects(*links), (std::vector<std::string>{"follower", "elsewhere"}));
  ASSERT_NE(first_follower(*links), nullptr);
  EXPECT_EQ(first_follower(*links)->id, l1);
  EXPECT_EQ(followers(*links).size(), 1u);
  ASSERT_NE(link_by_id(*links, l3), nullptr);
  EXPECT_FALSE(link_by_id(*links, l3)->exists);
  EXPECT_EQ(link_by_id(*links, l2)->project, "elsewhere");
  EXPECT_EQ(link_by_id(*links, "plan_links_none"), nullptr);
  // A plan that declares no plan_links lists no links at all.
  ASSERT_TRUE(project::create(root, "plain", "Plain", std::nullopt).has_value());
  auto none = load_links(root, "plain");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
}

// A plan's link is a `PlanLinkEntry` in the reader's messages.
TEST(PlanLinks, RecordName) {
  EXPECT_EQ(json::read<PlanLink>("5").error().text(), "invalid type: integer `5`, expected struct PlanLinkEntry at line 1 column 1");
}

}  // namespace
}  // namespace rez::plans
