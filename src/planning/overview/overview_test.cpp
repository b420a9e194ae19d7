// The overview route through the control plane in this process, over task
// files written on disk.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"
#include "base/json/record.hpp"
#include "project/collections/adr_spec.hpp"
#include "planning/overview/overview.hpp"
#include "project/project_store/project.hpp"
#include "project/project/record_test_json.hpp"

namespace rez::overview {
namespace {

using Plane = control_plane::InProcess;
using project::testing_json::at;
using project::testing_json::text;

// Checks the small helpers at their edges, without a control plane or files on disk.
TEST(OverviewRules, PercentagesTimesAndDays) {
  EXPECT_EQ(pct(0, 0), 0.0);
  EXPECT_EQ(pct(999, 1000), 99.9);
  // This is the case for the cap: plain rounding to one decimal would give 100.0 with one item
  // still open.
  EXPECT_EQ(pct(9999, 10000), 99.9);
  EXPECT_EQ(pct(1000, 1000), 100.0);
  EXPECT_EQ(pct(1, 3), 33.3);
  EXPECT_EQ(sortable_time("2024-01-02T03:04:05Z"), "2024-01-02T03:04:05.000000");
  // A fraction of one digit is padded to six, so it compares correctly with the time above, which
  // has none.
  EXPECT_EQ(sortable_time("2024-01-02T03:04:05.5Z"), "2024-01-02T03:04:05.500000");
  EXPECT_EQ(parse_day("1970-01-02"), std::optional<std::int64_t>(1));
  // The text after the date is ignored, and 1 March is the first day of the March-based year in
  // the calculation.
  EXPECT_EQ(parse_day("2000-03-01T00:00"), std::optional<std::int64_t>(11017));
  // Eight characters are fewer than the ten that a full date takes.
  EXPECT_EQ(parse_day("2000-3-1"), std::nullopt);
  // Together with the missing word below, this tells an unknown scope, which fails, from an absent
  // one, which means tree.
  EXPECT_FALSE(parse_scope("bad"));
  EXPECT_EQ(parse_scope("bad").error().message, "scope 'bad' must be one of: self, tree, all");
  EXPECT_EQ(*parse_scope(std::nullopt), Scope::Tree);
}

// Gives each test a control plane in this process with one project, p1. Tests write task files
// straight into the plane's root and read the result through the route, so the digest, its cache
// and the roll-up are run together.
class Overview : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the plane is made, so that the plane and the project created through it run under
    // this setting.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    plane = std::make_unique<Plane>();
    auto made = plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    // An ASSERT stops here when the project could not be made, as every test built on this fixture
    // needs it.
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  void TearDown() override {
    // The plane goes first, so it never runs without the variable it was started with.
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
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
  // Uses EXPECT, so a wrong status is recorded with its body and the parsed answer is still
  // returned to the caller.
  json::Value get(const std::string& query, unsigned want = 200) const {
    auto a = plane->call("GET", "/api/projects/p1/overview" + query);
    EXPECT_EQ(a.status, want) << a.body;
    return a.json();
  }
  std::unique_ptr<Plane> plane;
};

// Covers the query, the shape of the answer and the percentage. The error cases come first, while
// p1 has no tasks yet, which also gives the empty project for the 0.0 check.
TEST_F(Overview, ScopeKeysAndProgress) {
  EXPECT_EQ(text(at(get("?scope=bad", 400), {"error"})), "scope 'bad' must be one of: self, tree, all");
  // The scope is the route's query record: repeated, it is refused before
  // the project is looked at; of another spelling, it is passed over.
  auto twice = plane->call("GET", "/api/projects/zz/overview?scope=self&scope=self");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `scope`");
  // The key is matched by case, so this bad value is never read and the default scope applies.
  EXPECT_EQ(text(at(get("?Scope=bad"), {"scope"})), "tree");
  auto missing = plane->call("GET", "/api/projects/zz/overview");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(text(at(missing.json(), {"error"})), "no such project: zz");
  const json::Value none = get("?scope=self");
  // Collected in the order they are stored, so the comparison below fixes the sequence of the keys
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : none.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "breadcrumb", "scope", "projects", "children", "progress",
                                            "milestones", "epics", "readyCount", "ready", "review", "issues", "bugs",
                                            "questions", "decisions", "burnup", "activity", "artifacts", "warnings",
                                            "generatedAt", "ms"}));
  // No tasks at all must give 0.0, not 100.0. Comparing the written text also checks that the
  // decimal is kept.
  EXPECT_EQ(json::write(at(none, {"progress", "pct"})), "0.0");
  struct Case {
    std::size_t total, done;
    // One open task in a thousand is exactly 99.9, so only the finished list reaches 100.0.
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
  // The last case left a thousand open tasks. The count covers them all, though the ready list
  // itself stops at twenty entries.
  EXPECT_EQ(at(get(""), {"readyCount"}), json::Value(std::uint64_t(1000)));
}

// A projects listing that fails answers its own error, not a missing
// project; a root that is not there lists nothing, so the project is missing.
TEST(OverviewListing, AFailedListingIsNotAMissingProject) {
  // The folder holds a plain file named "file" and nothing named "absent", which gives the two
  // roots used below.
  testing::TempDir dir;
  testing::write_file(dir / "file", "not a folder");
  struct Case {
    std::string root, error;
    unsigned status;
  } cases[] = {{"file", "Not a directory", 400}, {"absent", "no such project: p1", 404}};
  for (const auto& c : cases) {
    // Each root is tried twice, by calling build() directly and through the route, so that the
    // text is shown to pass unchanged and the route to give each failure its own status.
    auto built = build(dir / c.root, "p1", Scope::Tree);
    ASSERT_FALSE(built) << c.root;
    EXPECT_EQ(built.error().message, c.error) << c.root;
    const Plane over(dir / c.root);
    auto a = over.call("GET", "/api/projects/p1/overview");
    EXPECT_EQ(a.status, c.status) << c.root << ": " << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.error) << c.root;
  }
}

// Milestones from the tasks' labels in their order, issues and questions
// newest first with their open and resolved counts.
TEST_F(Overview, MilestonesIssuesAndQuestions) {
  // The labels are passed as the text of a JSON array, and the kind is "task" unless named. The
  // created time is the same for all, so the updated time decides the order.
  auto task = [](std::string id, std::string status, std::string labels, std::string updated, std::string kind = "task") {
    return R"({"id":")" + id + R"(","title":")" + id + R"(","kind":")" + kind + R"(","status":")" + status +
           R"(","labels":)" + labels + R"(,"createdAt":"2026-01-01T00:00:00Z","updatedAt":")" + updated + R"("})";
  };
  // The tasks differ in what they try: b has a label ahead of its milestone, d and e are issues
  // half a second apart, f is a finished issue, g is a question by its label and h by its kind,
  // and i has a label that must not count as a milestone.
  const std::string list = task("a", "done", R"(["M10"])", "2026-01-02T00:00:00Z") + "," +
                           task("b", "todo", R"(["x","M2"])", "2026-01-02T00:00:00Z") + "," +
                           task("c", "todo", R"(["later"])", "2026-01-02T00:00:00Z") + "," +
                           task("d", "todo", R"(["R1","issue"])", "2026-01-03T00:00:00.5Z") + "," +
                           task("e", "todo", R"(["M2.1","issue"])", "2026-01-03T00:00:00Z") + "," +
                           task("f", "done", R"(["issue"])", "2026-01-04T00:00:00Z") + "," +
                           task("g", "todo", R"(["Q"])", "2026-01-01T00:00:00Z") + "," +
                           task("h", "todo", R"([])", "2026-01-05T00:00:00Z", "question") + "," +
                           task("i", "todo", R"(["M1x"])", "2026-01-02T00:00:00Z");
  testing::write_file(plane->root() / "p1" / "tasks.json", R"({"tasks":[)" + list + R"(],"next":0,"migrated":[]})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const json::Value o = get("?scope=self");
  std::vector<std::string> labels;
  for (const auto& m : at(o, {"milestones"}).as_array()) labels.push_back(text(at(m, {"label"})));
  // Ordered by number, so M2 comes before M10 although plain text order would turn them round. R1
  // follows the M labels, "later" closes the list, and "x", "issue", "Q" and "M1x" do not appear.
  EXPECT_EQ(labels, (std::vector<std::string>{"M2", "M2.1", "M10", "R1", "later"})) << json::write(at(o, {"milestones"}));
  EXPECT_EQ(json::write(at(o, {"milestones"}).as_array().at(2)), R"({"label":"M10","done":1,"total":1})");
  // Open are d and e; f is done, so it counts as resolved and is missing from the recent list.
  EXPECT_EQ(at(o, {"issues", "open"}), json::Value(std::uint64_t(2)));
  EXPECT_EQ(at(o, {"issues", "resolved"}), json::Value(std::uint64_t(1)));
  std::vector<std::string> recent;
  for (const auto& i : at(o, {"issues", "recent"}).as_array()) recent.push_back(text(at(i, {"id"})));
  // Both share the same second and d has the fraction .5, so it is newer. Compared as written, '.'
  // sorts below 'Z' and e would wrongly come first.
  EXPECT_EQ(recent, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(json::write(at(o, {"issues", "recent"}).as_array().at(0)),
            R"({"id":"d","title":"d","projectId":"p1","status":"todo"})");
  std::vector<std::string> questions;
  for (const auto& q : at(o, {"questions", "recent"}).as_array()) questions.push_back(text(at(q, {"id"})));
  // One question is marked by its kind and the other by its label; h was updated on 5 January and
  // g on 1 January.
  EXPECT_EQ(questions, (std::vector<std::string>{"h", "g"}));
  EXPECT_EQ(at(o, {"questions", "open"}), json::Value(std::uint64_t(2)));
  EXPECT_EQ(at(o, {"children"}).as_array().size(), 0u);
}

// A decision written through the records reaches the next overview at once;
// the project's data is read again only when something changed.
TEST_F(Overview, WritesReachTheNextRead) {
  // The project gets the decisions collection first, because the POST further down writes a record
  // into it.
  auto p = project::get(plane->root(), "p1");
  ASSERT_TRUE(p);
  auto adr = json::from_value<project::CollectionSpec>(decisions::canonical_spec());
  ASSERT_TRUE(adr);
  p->collections.push_back(*adr);
  ASSERT_TRUE(project::save(plane->root(), *p));
  tasks(3, 1);
  // This read makes the digest before the decision exists, so the later check shows that a digest
  // already made does not hide the new record.
  const json::Value before = get("?scope=self");
  EXPECT_EQ(at(before, {"decisions", "total"}), json::Value(std::uint64_t(0)));
  // Reading again with nothing changed must give the same number, here one done task of three.
  EXPECT_EQ(get("?scope=self").as_object().find("progress")->find("done")->as_uint(), 1u);
  auto made = plane->call("POST", "/api/projects/p1/c/adr", R"({"title":"Use SQLite"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  // Read without a pause, unlike after the task file written on disk below: a write through the
  // route has to show at once.
  const json::Value after = get("?scope=self");
  EXPECT_EQ(at(after, {"decisions", "total"}), json::Value(std::uint64_t(1)));
  EXPECT_EQ(text(at(at(after, {"decisions", "recent"}).as_array().at(0), {"title"})), "Use SQLite");
  tasks(3, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(json::write(at(get("?scope=self"), {"progress", "pct"})), "100.0");
}

// A tree of projects, its data loaded side by side: the sums, and every
// child with its own subtree's numbers.
TEST_F(Overview, TreeSumsItsChildren) {
  // p1 has two tasks with one done, and each of the three further projects has one finished task,
  // so the sums below can be told apart by hand.
  tasks(2, 1);
  for (const std::string id : {"c1", "c2", "c3"}) {
    auto made = plane->call("POST", "/api/projects", R"({"id":")" + id + R"(","title":")" + id + R"(","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
    auto p = project::get(plane->root(), id);
    ASSERT_TRUE(p);
    // Makes c3 a child of c1 and the other two children of p1, so the tree has two levels.
    p->meta.parent_id = id == "c3" ? "c1" : "p1";
    ASSERT_TRUE(project::save(plane->root(), *p));
    testing::write_file(plane->root() / id / "tasks.json",
                        R"({"tasks":[{"id":"x","title":"X","status":"done","createdAt":"2026-01-01T00:00:00Z"}],"next":0,"migrated":[]})");
  }
  const json::Value o = get("?scope=tree");
  // A child's own children follow it directly, so c3 stands before c2. The subtree sums in build()
  // depend on this order.
  EXPECT_EQ(json::write(at(o, {"projects"})), R"(["p1","c1","c3","c2"])");
  // One done task in p1 and one in each of the three others make 4, out of 2 + 3 = 5.
  EXPECT_EQ(at(o, {"progress", "done"}), json::Value(std::uint64_t(4)));
  EXPECT_EQ(at(o, {"progress", "total"}), json::Value(std::uint64_t(5)));
  std::vector<std::string> children;
  for (const auto& c : at(o, {"children"}).as_array())
    children.push_back(text(at(c, {"id"})) + ":" + std::to_string(at(c, {"progress", "total"}).as_uint()));
  // c1 counts its own task and that of c3, hence 2; c3 is listed again with its own 1.
  EXPECT_EQ(children, (std::vector<std::string>{"c1:2", "c3:1", "c2:1"}));
  // The same files under the scope self count p1's two tasks alone.
  EXPECT_EQ(at(get("?scope=self"), {"progress", "total"}), json::Value(std::uint64_t(2)));
}

// The artifacts of the projects in scope, newest first, as their sidecars
// describe them; a new page shows at the next read.
TEST_F(Overview, ArtifactsNewestFirst) {
  // Writes the page and its JSON sidecar. The last argument is raw JSON that goes in before the
  // closing brace, so it must begin with a comma.
  auto page = [&](const std::string& project, const std::string& id, const std::string& updated, const std::string& html,
                  const std::string& extra = "") {
    const auto folder = plane->root() / project / "artifacts";
    testing::write_file(folder / (id + ".html"), html);
    testing::write_file(folder / (id + ".json"),
                        R"({"id":")" + id + R"(","publicId":")" + id + R"(-abcdefgh","shortId":"abcdefgh","title":"Page )" +
                            id + R"(","createdAt":"2026-01-01T00:00:00Z","updatedAt":")" + updated + "\"" + extra + "}");
  };
  EXPECT_EQ(json::write(at(get("?scope=self"), {"artifacts"})), "[]");
  // Three pages of p1: one with a kind and the superseded mark, one live by the meta tag in its
  // HTML, and one plain page from the same second as the live one but without the fraction.
  page("p1", "old", "2026-01-02T00:00:00Z", "<p>x</p>", R"(,"kind":"plan","superseded":true)");
  page("p1", "live", "2026-01-03T00:00:00.5Z", R"(<meta name="rez:live" content="overview">)");
  page("p1", "mid", "2026-01-03T00:00:00Z", "<p>x</p>");
  auto made = plane->call("POST", "/api/projects", R"({"id":"c1","title":"C1","typeId":"general"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  auto child = project::get(plane->root(), "c1");
  ASSERT_TRUE(child);
  child->meta.parent_id = "p1";
  ASSERT_TRUE(project::save(plane->root(), *child));
  // The newest of the four belongs to the child, so it must lead under the tree scope and be
  // absent under self.
  page("c1", "kid", "2026-01-04T00:00:00Z", "<p>x</p>");
  auto ids = [](const json::Value& o) {
    std::vector<std::string> out;
    for (const auto& a : at(o, {"artifacts"}).as_array()) out.push_back(text(at(a, {"projectId"})) + "/" + text(at(a, {"id"})));
    return out;
  };
  const json::Value self = get("?scope=self");
  // The fraction decides between the first two: half past the second is newer than the full
  // second.
  EXPECT_EQ(ids(self), (std::vector<std::string>{"p1/live", "p1/mid", "p1/old"}));
  // Its sidecar names no kind and no superseded mark, so "page" and false are the values given in
  // their absence.
  EXPECT_EQ(json::write(at(self, {"artifacts"}).as_array().at(0)),
            R"({"id":"live","title":"Page live","kind":"page","projectId":"p1","updatedAt":"2026-01-03T00:00:00.5Z","live":true,"superseded":false})");
  EXPECT_EQ(json::write(at(self, {"artifacts"}).as_array().at(2)),
            R"({"id":"old","title":"Page old","kind":"plan","projectId":"p1","updatedAt":"2026-01-02T00:00:00Z","live":false,"superseded":true})");
  EXPECT_EQ(ids(get("?scope=tree")), (std::vector<std::string>{"c1/kid", "p1/live", "p1/mid", "p1/old"}));
  // At most a hundred, the newest kept.
  for (int i = 0; i < 100; ++i) {
    // The remainder keeps the days from 10 to 27: always two digits and always a real day in
    // February.
    const std::string day = std::to_string(10 + i % 18);
    page("c1", "n" + std::to_string(i), "2026-02-" + day + "T00:00:00Z", "<p>x</p>");
  }
  const json::Value tree = get("?scope=tree");
  // There are now 104 pages in the tree, and the answer stops at 100.
  EXPECT_EQ(at(tree, {"artifacts"}).as_array().size(), 100u);
  // The new pages are all dated in February, so the January ones fall out and none of p1's three
  // is left.
  for (const auto& a : at(tree, {"artifacts"}).as_array()) EXPECT_EQ(text(at(a, {"projectId"})), "c1");
}

// A task that waits on another project's task is not ready, and an epic
// waiting so is blocked, until that task is done there; a need on a task
// the other project lacks, or on a text that is no project id, is met.
TEST_F(Overview, NeedsOnOtherProjects) {
  // c1 becomes a child of p1 below, while p2 stays outside the tree. Its task can hold others but
  // is never counted itself.
  for (const std::string id : {"c1", "p2"}) {
    auto made = plane->call("POST", "/api/projects", R"({"id":")" + id + R"(","title":")" + id + R"(","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  auto child = project::get(plane->root(), "c1");
  ASSERT_TRUE(child);
  child->meta.parent_id = "p1";
  ASSERT_TRUE(project::save(plane->root(), *child));
  auto item = [](std::string id, std::string kind, std::string status, std::string parent = "") {
    // The parent is written just when one is given, so tasks without one have no such field.
    return R"({"id":")" + id + R"(","title":")" + id + R"(","kind":")" + kind + R"(","status":")" + status + "\"" +
           (parent.empty() ? "" : R"(,"parent":")" + parent + "\"") + R"(,"createdAt":"2026-01-01T00:00:00Z"})";
  };
  // Rewrites p2's single task with another status; nothing in c1 is touched, so any change in the
  // answer comes from p2.
  auto other = [&](std::string status) {
    testing::write_file(plane->root() / "p2" / "tasks.json",
                        R"({"tasks":[)" + item("x", "task", status) + R"(],"next":0,"migrated":[]})");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // t1 belongs to the epic e1, while t2 and t3 stand alone.
  testing::write_file(plane->root() / "c1" / "tasks.json",
                      R"({"tasks":[)" + item("e1", "epic", "todo") + "," + item("t1", "task", "todo", "e1") + "," +
                          item("t2", "task", "todo") + "," + item("t3", "task", "todo") + R"(],"next":0,"migrated":[]})");
  auto edge = [](std::string id, std::string from, std::string project, std::string to) {
    return R"({"id":")" + id + R"(","from":")" + from + R"(","to":")" + to + R"(","toProject":")" + project +
           R"(","type":"depends_on","createdAt":"2026-01-01T00:00:00Z"})";
  };
  // Both t1 and e1 wait on p2's task x, t2 on an id that p2 does not have, and t3 on a project
  // name that is not a valid id.
  testing::write_file(plane->root() / "c1" / "outline_edges.json",
                      R"({"edges":[)" + edge("d1", "t1", "p2", "x") + "," + edge("d2", "e1", "p2", "x") + "," +
                          edge("d3", "t2", "p2", "nothing") + "," + edge("d4", "t3", "Not An Id", "x") + R"(],"next":4})");
  struct Case {
    std::string status, ready, epic;
    std::uint64_t count;
  };
  // t2 waits on a task p2 does not have: a target that cannot be found holds
  // it, whatever p2's other tasks do.
  const Case cases[] = {{"todo", R"(["t3"])", "blocked", 1}, {"done", R"(["t1","t3"])", "todo", 2}};
  for (const Case& c : cases) {
    other(c.status);
    const json::Value o = get("?scope=tree");
    std::string ready;
    // Joins the ids in the order they came, so the comparison covers the order as well as the
    // members.
    for (const auto& r : at(o, {"ready"}).as_array()) ready += (ready.empty() ? "" : ",") + ("\"" + text(at(r, {"id"})) + "\"");
    EXPECT_EQ("[" + ready + "]", c.ready) << c.status;
    EXPECT_EQ(at(o, {"readyCount"}), json::Value(c.count)) << c.status;
    EXPECT_EQ(text(at(at(o, {"epics"}).as_array().at(0), {"status"})), c.epic) << c.status;
    ASSERT_EQ(at(o, {"children"}).as_array().size(), 1u);
    // The child's number is taken from the summary, corrected for waiting items, while readyCount
    // counts the entries gathered one by one. The two ways have to agree.
    EXPECT_EQ(at(at(o, {"children"}).as_array().at(0), {"ready"}), json::Value(c.count)) << c.status;
  }
}

// The burn-up covers at most the last year, with what came before in its
// first point; a date in the future counts as today and a time whose date
// is not written YYYY-MM-DD counts on no day.
TEST_F(Overview, BurnUpOverTheLastYear) {
  // Counted in whole UTC days, the same way build() does it.
  const std::uint64_t today =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 86400;
  auto date = [](std::uint64_t day) { return time::rfc3339_from_unix_secs(day * 86400).substr(0, 10); };
  auto task = [](std::string id, std::string status, std::string created, std::string updated) {
    return R"({"id":")" + id + R"(","title":")" + id + R"(","status":")" + status + R"(","createdAt":")" + created +
           R"(","updatedAt":")" + updated + R"("})";
  };
  // One task for each rule: "old" lies before the window, "slash" has dates in another form, "now"
  // falls on today and "late" far in the future.
  const std::string list = task("old", "done", "2020-01-01T00:00:00Z", "2020-02-01T00:00:00Z") + "," +
                           task("slash", "done", "2026/01/01T00:00:00Z", "2026/01/02T00:00:00Z") + "," +
                           task("now", "todo", date(today) + "T00:00:00Z", date(today) + "T00:00:00Z") + "," +
                           task("late", "done", "2999-01-01T00:00:00Z", "2999-01-02T00:00:00Z");
  testing::write_file(plane->root() / "p1" / "tasks.json", R"({"tasks":[)" + list + R"(],"next":0,"migrated":[]})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const json::Value o = get("?scope=self");
  const json::Array& points = at(o, {"burnup"}).as_array();
  // The first created day is years back, so the start is cut to 365 days ago; with today that
  // makes 366 points.
  ASSERT_EQ(points.size(), 366u);
  // The first point already holds "old", created and finished before the window.
  EXPECT_EQ(json::write(points.front()), R"({"date":")" + date(today - 365) + R"(","done":1,"total":1})");
  // Position 200 is the day 365 - 200 = 165 days ago. Nothing happened since the start, so the
  // totals are carried along unchanged.
  EXPECT_EQ(json::write(points.at(200)), R"({"date":")" + date(today - 165) + R"(","done":1,"total":1})");
  // Today adds "now" and "late" to the total, which makes 3, and "late" to the done ones, which
  // makes 2.
  EXPECT_EQ(json::write(points.back()), R"({"date":")" + date(today) + R"(","done":2,"total":3})");
  // The task without a usable date is missing from the burn-up but still counts in the progress.
  EXPECT_EQ(at(o, {"progress", "total"}), json::Value(std::uint64_t(4)));
  testing::write_file(plane->root() / "p1" / "tasks.json", R"({"tasks":[],"next":0,"migrated":[]})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With no dated task left there is no first day to begin from, so the series is empty and not a
  // row of zeros.
  EXPECT_EQ(json::write(at(get("?scope=self"), {"burnup"})), "[]");
}

// A dependency inside the project holds its task after the task list was
// edited on disk, as it did before.
TEST_F(Overview, BlockersSurviveAnEditOnDisk) {
  auto item = [](std::string id) {
    return R"({"id":")" + id + R"(","title":")" + id + R"(","status":"todo","createdAt":"2026-01-01T00:00:00Z"})";
  };
  // The edge makes t2 wait on t1. It is written once and not touched again, so what follows
  // depends on the task file alone.
  testing::write_file(plane->root() / "p1" / "outline_edges.json",
                      R"({"edges":[{"id":"d1","from":"t2","to":"t1","type":"depends_on","createdAt":"2026-01-01T00:00:00Z"}],"next":1})");
  // Reads the overview anew at each call and puts a space after each id, so "t1 " means one ready
  // task.
  auto ready = [&] {
    std::string out;
    const json::Value o = get("?scope=self");
    for (const auto& r : at(o, {"ready"}).as_array()) out += text(at(r, {"id"})) + " ";
    return out;
  };
  testing::write_file(plane->root() / "p1" / "tasks.json",
                      R"({"tasks":[)" + item("t1") + "," + item("t2") + R"(],"next":0,"migrated":[]})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // t1 is open, so t2 is held and just t1 is ready.
  EXPECT_EQ(ready(), "t1 ");
  // The same two tasks with a third added: a changed list whose dependency file stayed as it was.
  testing::write_file(plane->root() / "p1" / "tasks.json",
                      R"({"tasks":[)" + item("t1") + "," + item("t2") + "," + item("t3") + R"(],"next":0,"migrated":[]})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // t3 has no dependency and joins the list, while t2 is still held by the open t1.
  EXPECT_EQ(ready(), "t1 t3 ");
}

}  // namespace
}  // namespace rez::overview
