// The drift answers over a plan on disk, pinned as text: every kind of
// followed item (roots, children and grandchildren, changed and unchanged,
// added, moved out, deleted, a root that is no item), custom fields and
// dependencies, the detailed and the plain report, the approximate baseline
// and an empty follow. The texts are in testdata/answers.txt, one answer a
// line after its name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "planning/plan_drift/engine.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/plan_specs.hpp"
#include "project/collections/task_list_change.hpp"
#include "project/project/create.hpp"

namespace rez::plan_drift {
namespace {

// The pinned answers by name.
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

struct AnswerItem {
  const char* id;
  const char* kind;
  const char* parent;
  const char* title;
};

class PlanDriftAnswers : public ::testing::Test {
 protected:
  PlanDriftAnswers() : plain_("REZ_STORE_FORMAT", "1"), ids_("REZ_STORE_IDS", "counter") {}

  void SetUp() override {
    ASSERT_TRUE(project::create(root(), "plan", "Plan", std::string("plan")).has_value());
    ASSERT_TRUE(project::create(root(), "app", "App", std::nullopt).has_value());
  }
  const fs::path& root() const { return dir_.path(); }

  // The plan's items; `touch` changes a task before it is written.
  void write_items(const std::vector<AnswerItem>& items,
                   const std::function<void(v2_tasks::Task&)>& touch = [](v2_tasks::Task&) {}) {
    auto wrote = tasks::change_raw(root(), "plan", [&](tasks::TaskList& list) -> Result<bool, std::string> {
      list.tasks.clear();
      for (const auto& i : items) {
        v2_tasks::Task t;
        t.id = i.id;
        t.title = i.title;
        t.status = "todo";
        t.kind = i.kind;
        t.created_at = "2025-01-01T00:00:00Z";
        if (i.parent) t.parent = i.parent;
        touch(t);
        list.tasks.push_back(std::move(t));
      }
      return true;
    });
    ASSERT_TRUE(wrote.has_value()) << wrote.error();
  }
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
    testing::write_file(root() / "plan" / "outline_edges.json",
                        json::write(json::Value(json::Object{{"edges", std::move(list)},
                                                             {"next", static_cast<std::uint64_t>(n)}})));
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
  write_items({{"task_001", "epic", nullptr, "E1"},
               {"task_002", "story", "task_001", "S1"},
               {"task_003", "story", "task_001", "S2"},
               {"task_004", "task", "task_002", "T1"},
               {"task_005", "story", "task_001", "S3"},
               {"task_006", "task", "task_005", "T2"},
               {"task_007", "epic", nullptr, "E2"},
               {"task_008", "story", "task_001", "S4"},
               {"task_010", "epic", nullptr, "E3"},
               {"task_011", "story", "task_010", "S5"}},
              [&](v2_tasks::Task& t) {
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
  write_items({{"task_001", "epic", nullptr, "E1"},
               {"task_002", "story", "task_001", "S1 renamed"},
               {"task_003", "story", "task_001", "S2"},
               {"task_004", "task", "task_002", "T1"},
               {"task_005", "story", "task_007", "S3"},
               {"task_006", "task", "task_005", "T2"},
               {"task_007", "epic", nullptr, "E2"},
               {"task_009", "story", "task_001", "S6"},
               {"task_010", "epic", nullptr, "E3"},
               {"task_011", "story", "task_010", "S5"},
               {"task_012", "task", "task_011", "T3"}},
              [&](v2_tasks::Task& t) {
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
  auto spawned = tasks::change_raw(root(), "app", [&](tasks::TaskList& list) -> Result<bool, std::string> {
    int n = 0;
    for (const char* from : {"task_002", "task_002", "task_005"}) {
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

}  // namespace
}  // namespace rez::plan_drift
