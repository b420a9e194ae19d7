#include "planning/plan_drift/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "planning/plan_drift/notices.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/plan_specs.hpp"
#include "project/project/create.hpp"
#include "project/collections/task_list_change.hpp"

namespace rez::plan_drift {
namespace {

json::Object object_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object{};
}

struct ItemLine {
  const char* id;
  const char* kind;
  const char* parent;
  const char* title;
};

// The plan's items, written whole as todo tasks; `touch` changes a task
// before it is written.
void write_engine_items(const fs::path& root, const std::vector<ItemLine>& items,
                        const std::function<void(v2_tasks::Task&)>& touch = {}) {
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
      if (touch) touch(t);
      list.tasks.push_back(std::move(t));
    }
    return true;
  });
  ASSERT_TRUE(wrote.has_value()) << wrote.error();
}

// The follower app's tasks task_001, task_002, ..., one spawned from each
// plan item given, titled "do <item>".
void write_spawned(const fs::path& root, const std::vector<const char*>& from_items) {
  auto spawned = tasks::change_raw(root, "app", [&](tasks::TaskList& list) -> Result<bool, std::string> {
    int n = 0;
    for (const char* from : from_items) {
      v2_tasks::Task t;
      t.id = "task_00" + std::to_string(++n);
      t.title = std::string("do ") + from;
      t.status = "todo";
      t.created_at = "2025-01-01T00:00:00Z";
      t.links.push_back(project::Link{"spawnedFrom", from, std::string("plan"), std::nullopt, std::nullopt, "1"});
      list.tasks.push_back(std::move(t));
    }
    return true;
  });
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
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
  auto write_items = [&](const std::vector<ItemLine>& items) { write_engine_items(root, items); };
  write_items({{"task_001", "epic", nullptr, "E1"},
               {"task_002", "story", "task_001", "S1"},
               {"task_003", "story", "task_001", "S2"},
               {"task_004", "epic", nullptr, "E2"},
               {"task_005", "story", "task_004", "S3"}});
  write_spawned(root, {"task_002", "task_003"});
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

// The pinned answers by name (testdata/answers.txt: a name, a space, the
// answer, one a line).
std::map<std::string, std::string> pinned_answers() {
  std::map<std::string, std::string> out;
  std::ifstream in(testing::source_dir() / "src/planning/plan_drift/testdata/answers.txt");
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    const auto gap = line.find(' ');
    if (line.empty() || line[0] == '#' || gap == std::string::npos) continue;
    out[line.substr(0, gap)] = line.substr(gap + 1);
  }
  return out;
}

class PlanDriftAnswers : public ::testing::Test {
 protected:
  PlanDriftAnswers() : plain_("REZ_STORE_FORMAT", "1"), ids_("REZ_STORE_IDS", "counter") {}

  void SetUp() override {
    ASSERT_TRUE(project::create(root(), "plan", "Plan", std::string("plan")).has_value());
    ASSERT_TRUE(project::create(root(), "app", "App", std::nullopt).has_value());
  }
  const fs::path& root() const { return dir_.path(); }

  // depends_on edges "<from> <to> <depType> <lag> [<toProject>]".
  void write_edges(const std::vector<std::string>& edges) {
    json::Array list;
    int n = 0;
    for (const auto& e : edges) {
      std::vector<std::string> p;
      for (std::size_t at = 0, next; at <= e.size(); at = next + 1) {
        next = std::min(e.find(' ', at), e.size());
        p.push_back(e.substr(at, next - at));
      }
      json::Object edge{{"id", "outline_edges_00" + std::to_string(++n)},
                        {"from", p[0]},
                        {"to", p[1]},
                        {"type", "depends_on"},
                        {"depType", p[2]},
                        {"lag", std::stoll(p[3])},
                        {"createdAt", "2025-01-01T00:00:00Z"}};
      if (p.size() > 4) edge.push_back("toProject", p[4]);
      list.push_back(std::move(edge));
    }
    testing::write_file(
        root() / "plan" / "outline_edges.json",
        json::write(json::Value(json::Object{{"edges", std::move(list)}, {"next", static_cast<std::uint64_t>(n)}})));
  }
  void add_field(const std::string& name, const std::string& type, std::vector<std::string> options) {
    json::Array opts;
    for (auto& o : options) opts.push_back(std::move(o));
    auto made = records::create_record(root(), "plan", plans::plan_fields_spec(), name, std::nullopt,
                                       json::Object{{"type", type}, {"options", std::move(opts)}});
    ASSERT_TRUE(made) << made.error().text;
  }

  testing::TempDir dir_;
  testing::ScopedEnv plain_, ids_;
};

// Stored state goes to disk as text and comes back parsed.
json::Object as_stored(const json::Object& state) {
  auto v = json::parse(json::write(json::Value(state)));
  EXPECT_TRUE(v && v->is_object());
  return v && v->is_object() ? v->as_object() : json::Object{};
}

// The drift answers over a plan on disk, pinned as text: every kind of
// followed item (roots, children and grandchildren, changed and unchanged,
// added, moved out, deleted, a root that is no item), custom fields and
// dependencies, the detailed and the plain report, the approximate baseline
// and an empty follow.
TEST_F(PlanDriftAnswers, EveryKindOfFollowedItemAnswersAsPinned) {
  const std::map<std::string, std::string> pinned = pinned_answers();
  std::map<std::string, std::string> got;
  auto keep = [&](const std::string& name, const json::Object& answer) {
    got[name] = json::write(json::Value(answer));
  };

  // What stays the same from one state to the next: E1 with every compared
  // member set, S5 with a blank body.
  auto unchanged = [](v2_tasks::Task& t) {
    if (t.id == "task_001") {
      t.body = "the epic";
      t.assignee = "ana";
      t.estimate = 3;
      t.priority = "p1";
      t.labels = {"a", "b"};
      t.plan.start = "2025-02-01";
      t.plan.end = "2025-02-10";
      t.plan.duration = 5;
      t.plan.fields = json::Object{{"plan_fields_001", "L"}};
    } else if (t.id == "task_011") {
      t.body = "  \n";
    }
  };
  add_field("Size", "select", {"S", "M", "L"});
  // The state acknowledged: epic E1 with stories S1..S4 (T1 under S1, T2
  // under S3), epic E2 outside the follow, epic E3 with S5 under it.
  std::vector<ItemLine> items{{"task_001", "epic", nullptr, "E1"},     {"task_002", "story", "task_001", "S1"},
                              {"task_003", "story", "task_001", "S2"}, {"task_004", "task", "task_002", "T1"},
                              {"task_005", "story", "task_001", "S3"}, {"task_006", "task", "task_005", "T2"},
                              {"task_007", "epic", nullptr, "E2"},     {"task_008", "story", "task_001", "S4"},
                              {"task_010", "epic", nullptr, "E3"},     {"task_011", "story", "task_010", "S5"}};
  write_engine_items(root(), items, [&](v2_tasks::Task& t) {
    unchanged(t);
    if (t.id == "task_002") {
      t.body = "first";
    } else if (t.id == "task_004") {
      t.estimate = 1.5;
      t.plan.fields = json::Object{{"plan_fields_001", "S"}, {"gone", 1}};
    }
  });
  write_edges({"task_004 task_003 FS 0"});
  const std::vector<std::string> roots{"task_001", "gone", "task_010"};
  auto before = followed_state(root(), "plan", roots, {});
  ASSERT_TRUE(before) << before.error().text;
  keep("state_before", *before);
  auto none = followed_state(root(), "plan", {}, {});
  ASSERT_TRUE(none) << none.error().text;
  keep("state_of_no_items", *none);

  // The plan moves: S1 retitled, rewritten and started; T1's fields,
  // estimate and dependencies change; S2 comes to depend on an item of
  // another plan and on E3; S3 and T2 move under E2; S4 is
  // deleted; S6 (a long body) comes under E1 and T3 under S5.
  add_field("Owner", "person", {});
  items[1].title = "S1 renamed";
  items[4].parent = "task_007";
  items[7] = {"task_009", "story", "task_001", "S6"};
  items.push_back({"task_012", "task", "task_011", "T3"});
  write_engine_items(root(), items, [&](v2_tasks::Task& t) {
    unchanged(t);
    if (t.id == "task_002") {
      t.body = "second";
      t.status = "doing";
    } else if (t.id == "task_004") {
      t.estimate = 2;
      t.plan.fields = json::Object{{"plan_fields_001", "M"}};
    } else if (t.id == "task_009") {
      t.body = std::string(2100, 'x');
      t.priority = "p2";
      t.labels = {"new"};
      t.plan.fields = json::Object{{"plan_fields_002", "bo"}};
    }
  });
  write_edges({"task_004 task_003 FS 0", "task_004 task_001 SS 2", "task_009 task_003 FF -1",
               "task_003 task_100 FS 0 other", "task_003 task_010 FS 0 plan"});
  // The follower's tasks spawned from S1 (two) and from S3.
  write_spawned(root(), {"task_002", "task_002", "task_005"});

  plans::PlanLink link;
  link.id = "plan_links_001";
  link.project = "app";
  link.items = roots;
  link.exists = true;
  link.acked_rev = "2";
  const json::Object acked = as_stored(*before);
  for (const bool detail : {true, false}) {
    auto report = compute(root(), "plan", link, acked, detail);
    ASSERT_TRUE(report) << report.error().text;
    keep(detail ? "exact_detail" : "exact", *report);
  }
  auto after = followed_state(root(), "plan", roots, {});
  ASSERT_TRUE(after) << after.error().text;
  keep("state_after", *after);
  auto same = compute(root(), "plan", link, as_stored(*after), false);
  ASSERT_TRUE(same) << same.error().text;
  keep("exact_unchanged", *same);

  // The approximate baseline: the changes after the first two, as the
  // records API journals them.
  for (const auto& [tool, id] : std::vector<std::pair<std::string, std::string>>{{"record_update", "task_011"},
                                                                                 {"record_create", "task_009"},
                                                                                 {"record_update", "task_002"},
                                                                                 {"record_update", "task_007"},
                                                                                 {"record_create", "task_012"}})
    ASSERT_TRUE(
        changelog::append(root(), "plan", tool, json::Value(json::Object{{"collection", "tasks"}, {"id", id}})));
  auto approximate = compute(root(), "plan", link, std::nullopt, false);
  ASSERT_TRUE(approximate) << approximate.error().text;
  keep("approximate", *approximate);

  // An empty follow: everything acknowledged is gone from it.
  plans::PlanLink empty = link;
  empty.items.clear();
  auto emptied = compute(root(), "plan", empty, acked, false);
  ASSERT_TRUE(emptied) << emptied.error().text;
  keep("empty_follow", *emptied);

  for (const auto& [name, text] : got) {
    auto it = pinned.find(name);
    if (it == pinned.end()) {
      ADD_FAILURE() << "no pinned answer '" << name << "'; its line would be:\n" << name << " " << text;
      continue;
    }
    EXPECT_EQ(text, it->second) << name;
  }
  EXPECT_EQ(pinned.size(), got.size());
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
