// The work digest and the item states over real project folders on disk.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "planning/overview/digest.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/item_states.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/views.hpp"

namespace rez::overview {
namespace {

namespace fs = std::filesystem;

using Plane = control_plane::InProcess;

// Builds one stored task as JSON by joining text, with no escaping, so arguments must not hold
// quotes or backslashes. `labels` goes in as raw JSON and must itself be an array, such as
// `["M2"]`. An empty `parent` or `updated` leaves its field out altogether. The title is "T " and
// the id, so t1 is titled "T t1", which the change summaries below rely on.
std::string plan_item(std::string id, std::string kind, std::string status, std::string parent = "", std::string labels = "[]",
                 std::string created = "2026-01-05T00:00:00Z", std::string updated = "") {
  return R"({"id":")" + id + R"(","title":"T )" + id + R"(","kind":")" + kind + R"(","status":")" + status + "\"" +
         (parent.empty() ? "" : R"(,"parent":")" + parent + "\"") + R"(,"labels":)" + labels + R"(,"createdAt":")" +
         created + "\"" + (updated.empty() ? "" : R"(,"updatedAt":")" + updated + "\"") + "}";
}

// The edge says that `from` waits for `to`. The static counter gives each edge of the test process
// its own id, so the number depends on which tests ran before and no test should compare it.
// `toProject` is written only when a project is given; without it the edge stays inside its own
// project.
std::string digest_edge(std::string from, std::string to, std::string project = "") {
  static int n = 0;
  return R"({"id":"d)" + std::to_string(++n) + R"(","from":")" + from + R"(","to":")" + to + "\"" +
         (project.empty() ? "" : R"(,"toProject":")" + project + "\"") +
         R"(,"type":"depends_on","createdAt":"2026-01-01T00:00:00Z"})";
}

// Serves both as the inside of a JSON array and as readable text in failure messages. An empty
// list gives an empty text, so the callers' brackets then close around nothing and still make a
// valid array.
std::string joined_digest(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Gives each test its own control plane with two empty projects. The tests then put their data
// straight into the project files, so they can store shapes such as parent loops, repeated ids and
// broken records without going through the service.
class Digest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the plane and its projects are made, because the tests write `tasks.json` and
    // `outline_edges.json` by hand and need projects that keep their items in those files. The
    // test at the end uses format 2, a folder store.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    plane = std::make_unique<Plane>();
    // p1 is the project under test and p2 the target of edges between projects. No p3 is made, so
    // that an edge to it can stand for a project that does not exist.
    for (const std::string id : {"p1", "p2"}) {
      auto made = plane->call("POST", "/api/projects", R"({"id":")" + id + R"(","title":")" + id + R"(","typeId":"general"})");
      ASSERT_EQ(made.status, 200u) << made.body;
    }
  }
  // Runs in the reverse order of the set-up: the plane goes first, so that it lives wholly under
  // the store format it was made with, and the variable does not leak into later tests.
  void TearDown() override {
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
  }
  fs::path root() const { return plane->root(); }
  // Replaces both files whole. Leaving out `edges` therefore clears the edges of an earlier call
  // instead of keeping them.
  void write_items(std::string project, const std::vector<std::string>& items, const std::vector<std::string>& edges = {}) {
    testing::write_file(root() / project / "tasks.json", R"({"tasks":[)" + joined_digest(items) + R"(],"next":0,"migrated":[]})");
    testing::write_file(root() / project / "outline_edges.json",
                        R"({"edges":[)" + joined_digest(edges) + R"(],"next":)" + std::to_string(edges.size()) + "}");
    // Keeps at least 20 ms between this list and a later one, so that the two files can be told
    // apart by their times on disk even where the clock ticks in steps of some milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Writes p1's change log as one JSON object to a line, in the order given. It replaces the log,
  // so entries from the set-up cannot mix with those a test expects.
  void write_changes(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testing::write_file(*changelog::path(root(), "p1"), text);
  }
  // Calls `work_digest` and not the cached form, so each call reads what the test has just
  // written. On failure it records the error and returns an empty digest, letting the test go on
  // to its own checks. Moving the digest out keeps its items valid, since they refer into the
  // tasks that `source` holds.
  WorkDigest digest() {
    auto d = work_digest(root(), "p1");
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? std::move(*d) : WorkDigest{};
  }
  // Throws for an id the digest does not have, which ends the test as failed instead of reading
  // some other item's numbers.
  std::size_t at(const WorkDigest& d, const std::string& id) { return d.index.at(id); }
  std::unique_ptr<Plane> plane;
};

TEST(DigestRules, TimeKeysMilestonesAndDays) {
  // The time is treated as text, not parsed: the "Z" stays where it is and the empty fraction is
  // added after it.
  EXPECT_EQ(time_key("2026-01-01T00:00:00Z"), "2026-01-01T00:00:00Z.000000");
  EXPECT_EQ(time_key("2026-01-01T00:00:00.5"), "2026-01-01T00:00:00.500000");
  // Five tenths is later than twenty-five hundredths of the same second.
  EXPECT_GT(time_key("2026-01-01T00:00:00.5"), time_key("2026-01-01T00:00:00.25"));
  // The cut applies to the text before the fraction is added, so the key is 97 characters long
  // here: 90 kept and 7 for ".000000".
  EXPECT_EQ(time_key(std::string(100, '9')), std::string(90, '9') + ".000000");
  // Cut at a character boundary: a two-byte letter across the 90th byte goes whole.
  EXPECT_EQ(time_key(std::string(89, 'a') + "\xc3\xa9" + "b"), std::string(89, 'a') + ".000000");
  // A label counts only when the whole of it has the form, with digits after the letter and after
  // each dot: "M", "M1.", "M1x" and "M.1" fail. A failing label is passed over and the next one
  // tried, so {"M1x", "R10.2.3"} gives "R10.2.3". "later" wins from any place in the list, and
  // case matters, so "m2" and "Later" give nothing.
  struct {
    std::vector<std::string> labels;
    std::optional<std::string> key;
  } milestones[] = {{{"x", "M2"}, "M2"},       {{"R1.3"}, "R1.3"}, {{"M2", "later"}, "later"}, {{"M"}, std::nullopt},
                    {{"M1."}, std::nullopt},   {{"M1x", "R10.2.3"}, "R10.2.3"}, {{"m2", "Later"}, std::nullopt},
                    {{"M.1"}, std::nullopt}};
  for (const auto& c : milestones) EXPECT_EQ(milestone_of(c.labels), c.key) << joined_digest(c.labels);
  EXPECT_EQ(day_of("2026-02-03T10:00:00Z"), "2026-02-03");
  // The dashes must stand at the fifth and eighth characters; here the second one comes too early.
  EXPECT_EQ(day_of("2026-2-3T10"), std::nullopt);
  // The dashes are in place, but nine characters are too few for a whole day.
  EXPECT_EQ(day_of("2026-02-0"), std::nullopt);
}

// Parents, the roll-up into containers, and what holds each item.
TEST_F(Digest, ParentsRollUpAndBlockers) {
  // Each group tests one rule: A and B are each other's parent with tc below them, E has tasks
  // under a question and under another task, "empty" and "held" are epics without tasks, ghosted
  // to x4 are tasks held or freed by edges, and "self" names itself as parent.
  std::vector<std::string> items = {
      plan_item("A", "story", "todo", "B"), plan_item("B", "story", "todo", "A"), plan_item("tc", "task", "done", "A"),
      plan_item("E", "epic", "todo"), plan_item("Q", "question", "todo", "E"), plan_item("tq", "task", "doing", "Q"),
      plan_item("tp", "task", "review", "E"), plan_item("tt", "task", "done", "tp"),
      plan_item("empty", "epic", "done"), plan_item("held", "epic", "todo"),
      plan_item("ghosted", "task", "todo"), plan_item("waits", "task", "todo"), plan_item("free", "task", "todo"),
      plan_item("x1", "task", "todo"), plan_item("x2", "task", "todo"), plan_item("x3", "task", "todo"), plan_item("x4", "task", "todo"),
      plan_item("self", "story", "todo", "self"), plan_item("ts", "task", "done", "self")};
  // A chain of 31 steps above a0 keeps its task; one of 32 above b0 does not.
  for (int i = 0; i < 32; ++i) items.push_back(plan_item("a" + std::to_string(i), "story", "todo", i < 31 ? "a" + std::to_string(i + 1) : ""));
  // Makes b0 to b32, where b32 has no parent, so 32 steps lead up from b0. The a chain above ends
  // at a31 and has one step less, which puts the two on either side of the limit.
  for (int i = 0; i < 33; ++i) items.push_back(plan_item("b" + std::to_string(i), "story", "todo", i < 32 ? "b" + std::to_string(i + 1) : ""));
  items.push_back(plan_item("ta", "task", "done", "a0"));
  items.push_back(plan_item("tb", "task", "done", "b0"));
  // Gives p2 one finished and one open task, so that an edge from p1 to y is met and one to z is
  // not.
  write_items("p2", {plan_item("y", "task", "done"), plan_item("z", "task", "todo")});
  write_items("p1", items,
              {digest_edge("ghosted", "ghost"), digest_edge("waits", "x1"), digest_edge("free", "tc"), digest_edge("held", "ghost"), digest_edge("empty", "x1"),
               digest_edge("x1", "y", "p2"), digest_edge("x2", "z", "p2"), digest_edge("x3", "y", "p3"), digest_edge("x4", "y", "Not An Id"),
               digest_edge("x2", "tc", "p1")});
  const WorkDigest d = digest();
  // The loop: nobody's parent, nothing rolled up.
  for (const char* id : {"A", "B", "tc"}) EXPECT_FALSE(d.parent[at(d, id)]) << id;
  // The counts are unsigned, so a sum of zero means that both are zero.
  EXPECT_EQ(d.total[at(d, "A")] + d.total[at(d, "B")], 0u);
  // An item naming itself has no parent; an ancestor naming itself ends the walk.
  EXPECT_FALSE(d.parent[at(d, "self")]);
  EXPECT_EQ(d.parent[at(d, "ts")], at(d, "self"));
  // Unlike the loop of A and B, a story that is its own parent still counts its task, and counts
  // it once.
  EXPECT_EQ(d.total[at(d, "self")], 1u);
  EXPECT_EQ(d.parent[at(d, "ta")], at(d, "a0"));
  // The task hangs below a0, yet the top of the chain counts it: the roll-up reaches each
  // container on the way up, not just the nearest.
  EXPECT_EQ(d.total[at(d, "a31")], 1u);
  EXPECT_FALSE(d.parent[at(d, "tb")]);
  // The limit is measured from the parent an item names. b0 names b1, which has 31 steps above it,
  // and keeps its link; tb names b0, which has 32, and loses its own. So the chain itself stays
  // whole and only the task at its foot is cut off.
  EXPECT_EQ(d.parent[at(d, "b0")], at(d, "b1"));
  EXPECT_EQ(d.parent[at(d, "b1")], at(d, "b2"));
  EXPECT_EQ(d.total[at(d, "b32")], 0u);
  // Across a question and a task to the epic: tq, tp and tt.
  const std::size_t e = at(d, "E");
  // Started covers doing, review and done alike, so tq, tp and tt all count as started while only
  // tt counts as done.
  EXPECT_EQ(std::tuple(d.total[e], d.done[e], d.started[e]), std::tuple(3u, 1u, 3u));
  // Tasks pass through a question or a task on their way up, but only epics and stories gather
  // totals.
  EXPECT_EQ(d.total[at(d, "Q")] + d.total[at(d, "tp")], 0u);
  // The stored status of this epic is done, but a container is judged by the tasks below it, and
  // it has none.
  EXPECT_FALSE(d.finished(at(d, "empty")));
  // An edge to an id the project does not have still blocks, and the missing id is what gets
  // reported.
  EXPECT_EQ(d.blockers[at(d, "ghosted")], std::vector<std::string>{"ghost"});
  EXPECT_EQ(d.blockers[at(d, "waits")], std::vector<std::string>{"x1"});
  EXPECT_TRUE(d.blockers[at(d, "free")].empty());
  // A dependency naming its own project is judged inside it.
  EXPECT_TRUE(d.blockers[at(d, "x2")].empty());
  // The edges of x1, x2, x3 and x4 that name another project text are kept aside here, even "Not
  // An Id". The edge from x2 to tc names p1 itself and is not among them.
  EXPECT_EQ(d.cross_dependencies.size(), 4u);
  std::vector<std::string> ready;
  for (std::size_t i : d.ready) ready.push_back(d.items[i].id);
  // x2 and x3 are listed although another project holds them: this list weighs only edges inside
  // the project. `item_states` settles the cross dependencies afterwards, and there both are not
  // ready.
  EXPECT_EQ(ready, (std::vector<std::string>{"free", "x1", "x2", "x3", "x4"}));
  // The stories are A, B and self, 32 of the a chain and 33 of the b chain: 68. Finished are the
  // 32 above ta and self above ts: 33. The b chain has no counted task, so none of it is finished.
  EXPECT_EQ(std::tuple(d.epics.total, d.epics.finished, d.stories.total, d.stories.finished),
            std::tuple(3u, 0u, 68u, 33u));

  auto states = item_states(root(), "p1");
  ASSERT_TRUE(states) << states.error().message;
  std::map<std::string, ItemState> by_id;
  for (const ItemState& s : *states) by_id[s.id] = s;
  // Only epics and stories carry a derived status, and they are not ready whatever it is. A
  // blocker outweighs the stored status, as "empty" shows. An edge into a project that does not
  // exist blocks (x3), while one whose project text is no valid id is dropped (x4).
  struct {
    std::string id;
    std::optional<std::string> derived;
    bool ready;
    std::vector<std::string> blocked_by;
  } cases[] = {
      {"E", "doing", false, {}},          {"empty", "blocked", false, {"x1"}}, {"held", "blocked", false, {"ghost"}},
      {"A", "todo", false, {}},           {"self", "done", false, {}},      {"ghosted", std::nullopt, false, {"ghost"}},
      {"free", std::nullopt, true, {}},   {"x1", std::nullopt, true, {}},   {"x2", std::nullopt, false, {"p2:z"}},
      {"x3", std::nullopt, false, {"p3:y"}}, {"x4", std::nullopt, true, {}}, {"tc", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    const ItemState& s = by_id.at(c.id);
    EXPECT_EQ(s.derived_status, c.derived) << c.id;
    EXPECT_EQ(s.ready, c.ready) << c.id;
    EXPECT_EQ(s.blocked_by, c.blocked_by) << c.id;
  }
  auto answer = item_states_json(root(), "p1");
  ASSERT_TRUE(answer);
  const json::Value* status = answer->find("status");
  ASSERT_TRUE(status && status->is_object());
  // The derived status and counts appear for containers only; the answer for x2 below leaves these
  // keys out instead of writing null.
  EXPECT_EQ(json::write(*status->find("E")), R"({"derivedStatus":"doing","done":1,"total":3,"ready":false,"blockedBy":[]})");
  EXPECT_EQ(json::write(*status->find("x2")), R"({"ready":false,"blockedBy":["p2:z"]})");
  // Holds because the ids here are all different. Repeated ids share one entry, as a later test
  // shows.
  EXPECT_EQ(status->as_object().size(), d.items.size());
}

// Milestones, days, open bugs, decisions, the change summaries and the last
// activity of one project.
TEST_F(Digest, CountsChangesAndActivity) {
  // t1 has two milestone labels and an update older than its creation, t4 a creation time without
  // dashes, and t5 no update time. Each of these tests a fallback in the counts below.
  write_items("p1", {plan_item("t1", "task", "done", "", R"(["M2","later"])", "2026-01-05T09:00:00Z", "2026-01-03T00:00:00Z"),
                     plan_item("t2", "task", "done", "", R"(["x","R1.3"])", "2026-01-05T09:00:00Z", "2026-01-07T08:00:00Z"),
                     plan_item("t3", "task", "todo", "", R"(["R1.3","issue"])", "2026-01-06T00:00:00Z"),
                     plan_item("t4", "task", "blocked", "", R"(["Q"])", "2025/01/01"),
                     plan_item("t5", "task", "done", "", R"(["question"])", "2026-01-06T00:00:00Z"),
                     plan_item("q1", "question", "todo", "", "[]", "2026-01-06T00:00:00Z")});
  // Covers a severity in the wrong case, a missing status, a status that is not text, two closed
  // states and a record with no fields at all.
  testing::write_file(root() / "p1" / "records" / "bugs.json", R"({"records":[
      {"id":"b1","title":"a","fields":{"severity":"Critical","status":"open"}},
      {"id":"b2","title":"b","fields":{"severity":"critical"}},
      {"id":"b3","title":"c","fields":{"severity":"critical","status":"closed"}},
      {"id":"b4","title":"d","fields":{"severity":"low","status":7}},
      {"id":"b5","title":"e","fields":{"severity":"high","status":"wontfix"}},
      {"id":"b6","title":"f","fields":{}}],"next":6})");
  testing::write_file(root() / "p1" / "records" / "adr.json", R"({"records":[
      {"id":"a1","title":"Use SQLite","fields":{"status":"accepted","decidedAt":"2026-01-02"},"updatedAt":"2026-01-04"},
      {"id":"a2","title":"Later","fields":{},"updatedAt":"2026-01-04"}],"next":2})");
  write_changes({R"({"ts":"2026-01-08T00:00:00.5","actor":"me","tool":"record_patch","args":{"collection":"tasks","id":"t1"}})",
                 R"({"ts":"2026-01-08T00:00:00.25","actor":"me","tool":"record_delete","args":{"collection":"tasks","id":"zz"}})",
                 R"({"ts":"","tool":"record_move","args":{"collection":"bugs","id":"b1"}})",
                 R"({"tool":"record_create","args":{"id":"b1"}})",
                 R"({"ts":"2026-01-08T00:00:00.500","actor":"you","tool":"project_set_meta"})"});
  const WorkDigest d = digest();
  EXPECT_TRUE(d.warnings.empty()) << joined_digest(d.warnings);
  using Counts = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
  // t1 counts under "later" and not M2. R1.3 holds t2, which is done, and t3, which is not: 1 of
  // 2.
  EXPECT_EQ(d.milestones, (Counts{{"R1.3", {1, 2}}, {"later", {1, 1}}}));
  using Days = std::map<std::string, std::uint64_t>;
  // t4 has no readable day and q1 is a question, not a task, so neither is counted. t1 and t2 fall
  // on the 5th, t3 and t5 on the 6th.
  EXPECT_EQ(d.added_per_day, (Days{{"2026-01-05", 2}, {"2026-01-06", 2}}));
  // t1 was finished on a day before it was made: it counts on its creation day.
  EXPECT_EQ(d.done_per_day, (Days{{"2026-01-05", 1}, {"2026-01-06", 1}, {"2026-01-07", 1}}));
  // In the order low, medium, high, critical. Severity is matched by exact case and anything
  // unknown or missing becomes medium, so "Critical" (b1) and the bare b6 make the 2. A missing or
  // non-text status counts as open (b2, b4); closed and wontfix do not (b3, b5).
  EXPECT_EQ(std::vector<std::uint64_t>(d.open_bugs, d.open_bugs + 4), (std::vector<std::uint64_t>{1, 2, 0, 1}));
  ASSERT_EQ(d.decisions.size(), 2u);
  EXPECT_EQ(std::tie(d.decisions[0].status, d.decisions[0].at), std::tuple("accepted", "2026-01-02"));
  // Without `decidedAt` the decision takes its record's update time, and without a status it keeps
  // an empty text instead of being dropped.
  EXPECT_EQ(std::tie(d.decisions[1].status, d.decisions[1].at), std::tuple("", "2026-01-04"));
  std::vector<std::string> summaries;
  for (const ChangeEntry& c : d.recent_changes) summaries.push_back(c.summary);
  // The entries keep the order of the log. A task still in the list is shown with its title; one
  // that is gone, or a record of another collection, as collection/id. Without a collection, or
  // for a tool that touches no record, the tool's name is used with spaces for underscores.
  EXPECT_EQ(summaries, (std::vector<std::string>{"updated t1 \u00b7 T t1", "deleted tasks/zz", "moved bugs/b1", "record create",
                                                 "project set meta"}));
  EXPECT_EQ(d.recent_changes[3].ts, "");
  EXPECT_EQ(d.recent_changes[3].actor, "");
  // .5 and .500 tie: the later entry in the list stands.
  EXPECT_EQ(d.last_activity, "2026-01-08T00:00:00.500");
  EXPECT_EQ(std::tuple(d.todo, d.doing, d.review, d.status_done, d.blocked), std::tuple(1u, 0u, 0u, 3u, 1u));
  std::vector<std::string> issues, questions;
  for (std::size_t i : d.issues) issues.push_back(d.items[i].id);
  for (std::size_t i : d.questions) questions.push_back(d.items[i].id);
  EXPECT_EQ(issues, std::vector<std::string>{"t3"});
  // A task becomes a question through the label "Q" or "question", and an item through its kind.
  // Being done does not take it off the list, as t5 shows.
  EXPECT_EQ(questions, (std::vector<std::string>{"t4", "t5", "q1"}));
  EXPECT_GT(d.generated_secs, 1700000000);

  // With no change entry carrying a time, the items' own times decide.
  write_changes({R"({"tool":"record_create","args":{"id":"b1"}})"});
  // This is the update time of t2, the latest among the creation and update times of the items.
  EXPECT_EQ(digest().last_activity, "2026-01-07T08:00:00Z");
}

TEST_F(Digest, UnreadablePartsWarnAndAnUnreadablePlanFails) {
  write_items("p1", {plan_item("t1", "task", "todo")});
  testing::write_file(root() / "p1" / "records" / "bugs.json", "not json");
  testing::write_file(root() / "p1" / "records" / "adr.json", R"({"records":7})");
  const WorkDigest d = digest();
  // Each unreadable collection costs one warning that starts with its name, and the rest of the
  // digest is still worked out, as the ready task below shows.
  ASSERT_EQ(d.warnings.size(), 2u) << joined_digest(d.warnings);
  EXPECT_TRUE(d.warnings[0].starts_with("bugs: ")) << d.warnings[0];
  EXPECT_TRUE(d.warnings[1].starts_with("adr: ")) << d.warnings[1];
  EXPECT_EQ(d.ready.size(), 1u);
  // A task list that cannot be read at all fails the digest and the states.
  fs::remove(root() / "p1" / "tasks.json");
  // A folder now has the file's name, so the path exists but cannot be read as a file.
  fs::create_directory(root() / "p1" / "tasks.json");
  EXPECT_FALSE(work_digest(root(), "p1"));
  EXPECT_FALSE(item_states_json(root(), "p1"));
}

// A repeated id: the later item is the one found by id, and the states
// answer keeps the first place with the last value.
TEST_F(Digest, ARepeatedIdKeepsItsPlaceAndTakesTheLastState) {
  // The edge from t2 to t1 tells which of the two t1 items decides: the first is open and would
  // block t2, the last is done and frees it.
  write_items("p1", {plan_item("t1", "task", "todo"), plan_item("t2", "task", "todo"), plan_item("t1", "task", "done")},
              {digest_edge("t2", "t1")});
  const WorkDigest d = digest();
  EXPECT_EQ(d.index.at("t1"), 2u);
  EXPECT_TRUE(d.blockers[1].empty()) << "the later t1 is done";
  auto states = item_states_json(root(), "p1");
  ASSERT_TRUE(states);
  // Three items give two entries. t1 stands first, where it was first met, but is not ready
  // because its last item is done.
  EXPECT_EQ(json::write(*states), R"({"status":{"t1":{"ready":false,"blockedBy":[]},"t2":{"ready":true,"blockedBy":[]}}})");
}

// The cached digest is kept while nothing changes and made again after a
// change to the task list on disk.
TEST_F(Digest, TheCacheFollowsTheTaskList) {
  write_items("p1", {plan_item("t1", "task", "todo")});
  auto first = digest_cached(root(), "p1");
  auto again = digest_cached(root(), "p1");
  ASSERT_TRUE(first && again);
  // Comparing addresses proves that the second call returned the same digest and not an equal one
  // made again.
  EXPECT_EQ(first->get(), again->get());
  // The list is changed behind the service and no write is reported, so only the look at the disk
  // can make the cache give way.
  write_items("p1", {plan_item("t1", "task", "done")});
  auto after = digest_cached(root(), "p1");
  ASSERT_TRUE(after);
  // `first` still holds the old digest, so its memory cannot have been reused and a different
  // address does mean a new digest.
  EXPECT_NE(first->get(), after->get());
  EXPECT_EQ((*after)->status_done, 1u);
}

// The whole task list as the route writes it, one envelope at a time, is
// the text of the list's tree written at once: roll-ups, repeated ids,
// texts that need escaping, no containers, nothing at all.
TEST_F(Digest, TheWholeTaskListTextIsItsTreeWritten) {
  // The collection lists get their derived states through this function, so it is set before any
  // list is asked for.
  collections::set_item_states_source(&item_states);
  auto t = [](std::string id, std::string kind, std::string status = "todo", std::string parent = "") {
    return plan_item(std::move(id), std::move(kind), std::move(status), std::move(parent));
  };
  // Written out by hand because `plan_item` escapes nothing and has no body, estimate or priority.
  // In the raw strings the backslashes reach the file as JSON escapes, so quotes, a line break, a
  // control character, a tab and a letter beyond ASCII must all be written alike by both ways.
  const std::vector<std::string> quoted = {
      R"({"id":"q","title":"say \"hi\"\n\u0001 \u00e9","kind":"story","status":"doing","labels":["a\\b"],)"
      R"("body":"line\tone","createdAt":"2026-01-05T00:00:00Z","estimate":2.5,"priority":"p1"})",
      t("r", "task", "done", "q")};
  const std::vector<std::vector<std::string>> lists = {
      {t("e", "epic"), t("a", "task", "done", "e"), t("b", "task", "review", "e"), t("s", "story", "todo", "e")},
      {t("e", "epic"), t("e", "epic", "done"), t("a", "task", "done", "e")},
      quoted,
      {t("a", "task"), t("b", "task", "done")},
      {},
  };
  std::size_t rolled = 0;
  for (const auto& items : lists) {
    write_items("p1", items, {digest_edge("s", "a")});
    // The files were written past the service, so the change has to be reported before the lists
    // are read again.
    collections::note_project_write(root(), "p1", "tasks");
    auto tree = collections::list_query(root(), "p1", "tasks", {});
    auto text = collections::list_query_text(root(), "p1", "tasks", {});
    ASSERT_TRUE(tree && text) << joined_digest(items);
    EXPECT_EQ(*text, json::write(*tree)) << joined_digest(items);
    // Equal texts alone would also pass if both ways left the roll-ups out. Counting the texts
    // that have one rules this out; the first three lists have an epic or a story.
    rolled += text->find("\"rollup\"") != std::string::npos;
  }
  EXPECT_EQ(rolled, 3u) << "the lists with containers carry their roll-ups";
  // A page, and another collection, are their trees written.
  collections::ListParams page;
  page.limit = 1;
  for (const auto& [col, params] : {std::pair{std::string("tasks"), page}, std::pair{std::string("prd"), collections::ListParams{}}}) {
    auto tree = collections::list_query(root(), "p1", col, params);
    auto text = collections::list_query_text(root(), "p1", col, params);
    ASSERT_TRUE(tree && text) << col;
    EXPECT_EQ(*text, json::write(*tree)) << col;
  }
  // A collection that is not there fails alike.
  auto missing = collections::list_query_text(root(), "p1", "nothing_here", {});
  auto missing_tree = collections::list_query(root(), "p1", "nothing_here", {});
  ASSERT_FALSE(missing);
  ASSERT_FALSE(missing_tree);
  // Both ways must fail with the same message, so a caller cannot tell from the error which one
  // was used.
  EXPECT_EQ(missing.error().diagnostic(), missing_tree.error().diagnostic());
}

// The roll-up of the record views, case by case.
TEST_F(Digest, TheRecordViewsRollUpByTheItemStates) {
  collections::set_item_states_source(&item_states);
  // Turns the items into record views, lets `apply_rollup` add to them in place, and writes only
  // views that got a derived status, as "id:status{counts} ". The space after each one is part of
  // the text, which is why the wanted texts end with it.
  auto rollups = [&](const std::vector<std::string>& items, const std::vector<std::string>& edges) {
    write_items("p1", items, edges);
    auto all = collections::load_tasks_cached(root(), "p1");
    if (!all) return all.error();
    json::Array views;
    for (const auto& t : **all) views.push_back(collections::task_view(t->task));
    collections::apply_rollup(root(), "p1", views);
    std::string out;
    for (const auto& v : views)
      if (const json::Value* d = v.find("derivedStatus"))
        out += v.find("id")->as_string() + ":" + d->as_string() + json::write(*v.find("rollup")) + " ";
    return out;
  };
  auto t = [](std::string id, std::string kind, std::string status = "todo", std::string parent = "") {
    return plan_item(std::move(id), std::move(kind), std::move(status), std::move(parent));
  };
  // Totals count tasks only: the epic above a story above one task has a total of 1, not 2. A task
  // in review makes its epic doing but adds nothing to done. An empty wanted text means that no
  // view was given a derived status.
  struct Case {
    std::string name;
    std::vector<std::string> items, edges;
    std::string want;
  } cases[] = {
      {"one of three done, one in review",
       {t("e", "epic"), t("a", "task", "done", "e"), t("b", "task", "review", "e"), t("c", "task", "todo", "e")},
       {},
       R"(e:doing{"done":1,"total":3} )"},
      {"all done", {t("e", "epic"), t("a", "task", "done", "e"), t("b", "task", "done", "e")}, {}, R"(e:done{"done":2,"total":2} )"},
      {"blocked by an edge to an unfinished task", {t("s", "story"), t("x", "task")}, {digest_edge("s", "x")},
       R"(s:blocked{"done":0,"total":0} )"},
      {"an edge to a finished task does not block", {t("s", "story"), t("x", "task", "done")}, {digest_edge("s", "x")},
       R"(s:todo{"done":0,"total":0} )"},
      {"a task another project does not have blocks", {t("s", "story")}, {digest_edge("s", "nothing", "p2")},
       R"(s:blocked{"done":0,"total":0} )"},
      {"a task under a story under an epic counts for both",
       {t("e", "epic"), t("s", "story", "todo", "e"), t("a", "task", "doing", "s")},
       {},
       R"(e:doing{"done":0,"total":1} s:doing{"done":0,"total":1} )"},
      {"a parent cycle counts for no one",
       {t("a", "epic", "todo", "b"), t("b", "epic", "todo", "a"), t("c", "task", "done", "a")},
       {},
       R"(a:todo{"done":0,"total":0} b:todo{"done":0,"total":0} )"},
      {"no parent kinds: nothing added", {t("a", "task")}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rollups(c.items, c.edges), c.want) << c.name;
}

// A project with a folder store, written through the service as the person
// writes it: the records, their edges and the change log all reach the
// digest and the item states.
TEST(DigestOnAFolderStore, WritesThroughTheServiceReachTheDigest) {
  // Both settings must stand before the plane is made. Counted ids make the tasks task_001,
  // task_002 and so on in the order they are posted, and the parents and edges below name them by
  // these ids.
  testing::ScopedEnv format("REZ_STORE_FORMAT", "2");
  testing::ScopedEnv ids("REZ_STORE_IDS", "counter");
  Plane plane;
  // A failed call is recorded but does not stop the test, so the message shows the target, the
  // body and the answer of each call that went wrong.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto a = plane.call(method, target, body);
    EXPECT_EQ(a.status, 200u) << target << " " << body << " " << a.body;
    return a;
  };
  call("POST", "/api/projects", R"({"id":"fs","title":"FS","typeId":"coding"})");
  ASSERT_TRUE(fs::exists(plane.root() / "fs" / "rez.json")) << "a folder store";
  for (const char* t : {R"({"title":"Parser","fields":{"kind":"epic"}})",
                        R"({"title":"Lexer","fields":{"parent":"task_001","status":"done","labels":["M1"]}})",
                        R"({"title":"Grammar","fields":{"parent":"task_001","labels":["M1"]}})",
                        R"({"title":"Docs","fields":{"status":"todo"}})"})
    call("POST", "/api/projects/fs/c/tasks", t);
  // These two edges form a chain: Docs waits for Grammar, and Grammar waits for Lexer, which is
  // already done. So Grammar is free and Docs is held.
  call("POST", "/api/projects/fs/c/outline_edges", R"({"fields":{"from":"task_004","to":"task_003"}})");
  call("POST", "/api/projects/fs/c/outline_edges", R"({"fields":{"from":"task_003","to":"task_002"}})");
  auto d = work_digest(plane.root(), "fs");
  ASSERT_TRUE(d) << d.error().message;
  const std::size_t epic = d->index.at("task_001");
  // Lexer and Grammar lie below the epic, and only Lexer is done. Grammar was posted without a
  // status and does not count as started; Docs has no parent and is not counted.
  EXPECT_EQ(std::tuple(d->total[epic], d->done[epic], d->started[epic]), std::tuple(2u, 1u, 1u));
  EXPECT_EQ(d->blockers[d->index.at("task_004")], std::vector<std::string>{"task_003"});
  EXPECT_TRUE(d->blockers[d->index.at("task_003")].empty()) << "task_002 is done";
  using Counts = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(d->milestones, (Counts{{"M1", {1, 2}}}));
  std::vector<std::string> summaries;
  for (const ChangeEntry& c : d->recent_changes) summaries.push_back(c.summary);
  // Searched for anywhere in the list, because the log also holds the entries of the other calls.
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "created task_002 \u00b7 Lexer"), summaries.end())
      << joined_digest(summaries);
  EXPECT_TRUE(d->last_activity);

  // The whole list's text, written one envelope at a time, is its tree
  // written: roll-ups, and a body kept as MDX marked so.
  testing::write_file(plane.root() / "fs" / "tasks" / "task_002.mdx", "Lexer notes\n");
  // The body file was put into the store by hand, so the write is reported here; the changes made
  // through `call` need no such step.
  collections::note_project_write(plane.root(), "fs", "tasks");
  collections::set_item_states_source(&item_states);
  auto tree = collections::list_query(plane.root(), "fs", "tasks", {});
  auto text = collections::list_query_text(plane.root(), "fs", "tasks", {});
  ASSERT_TRUE(tree && text);
  EXPECT_EQ(*text, json::write(*tree));
  EXPECT_NE(text->find(R"("format":"mdx")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("rollup":{"done":1,"total":2})"), std::string::npos) << *text;

  auto states = item_states_json(plane.root(), "fs");
  ASSERT_TRUE(states) << states.error().message;
  EXPECT_EQ(json::write(*states->find("status")->find("task_001")),
            R"({"derivedStatus":"doing","done":1,"total":2,"ready":false,"blockedBy":[]})");
  EXPECT_EQ(json::write(*states->find("status")->find("task_004")), R"({"ready":false,"blockedBy":["task_003"]})");
  EXPECT_EQ(json::write(*states->find("status")->find("task_003")), R"({"ready":true,"blockedBy":[]})");
  // A change through the service is in the next states at once.
  call("PATCH", "/api/projects/fs/c/tasks/task_003", R"({"fields":{"status":"done"}})");
  // Asked again without reporting a write or waiting: the service's own change must be enough to
  // make the states fresh.
  states = item_states_json(plane.root(), "fs");
  ASSERT_TRUE(states);
  EXPECT_EQ(json::write(*states->find("status")->find("task_004")), R"({"ready":true,"blockedBy":[]})");
  // Both tasks are now done, so the epic becomes done with 2 of 2 although its own record was not
  // changed. It is still not ready, since that is for tasks that can be started.
  EXPECT_EQ(json::write(*states->find("status")->find("task_001")),
            R"({"derivedStatus":"done","done":2,"total":2,"ready":false,"blockedBy":[]})");
}

}  // namespace
}  // namespace rez::overview
