// Converting a plan into projects through the real kivd over HTTP, on real
// project folders: the dry run, what a conversion makes and writes, its
// refusals, a copy edited in the project, and a failed step taken back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Joins the status and the error text, as in "404 no plan 'zz': ...", so one comparison checks
// both.
std::string error_of_convert_flow(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// A missing key or a value that is not a boolean reads as false. An EXPECT_FALSE on this therefore
// also passes when the answer lacks the key.
bool flag_convert_flow(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_bool() && f->as_bool();
}

// GoogleTest builds a new fixture object for each test, so each has its own service and home
// folder, and the ids "pl" and "shop" can be used again in the next one.
class PlanConvertOverHttp : public ::testing::Test {
 protected:
  // The tests name records by counted ids such as task_001, and item() asserts them, so they
  // depend on this setting.
  PlanConvertOverHttp() : svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}}) {}

  // The plan pl "Shop": epic E (task_001) holding the stories S1
  // (task_002) and S2 (task_003) and the milestone M (task_005); the task
  // T (task_004) under S1; S2 waits on T; the document spec.md.
  void make_plan() {
    // An ASSERT leaves just the function it stands in, so after a failure here the failure is
    // recorded but the calling test still goes on.
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Shop","id":"pl"})").status, 200u);
    // The order of these calls fixes the ids, and a parent has to exist before a child can name
    // it. A new item belongs at the end, or the ids after it shift.
    item(R"({"title":"E","fields":{"kind":"epic"}})", "task_001");
    item(R"({"title":"S1","fields":{"kind":"story","parent":"task_001"}})", "task_002");
    item(R"({"title":"S2","fields":{"kind":"story","parent":"task_001"}})", "task_003");
    item(R"({"title":"T","fields":{"kind":"task","parent":"task_002"}})", "task_004");
    item(R"({"title":"M","fields":{"kind":"milestone","parent":"task_001"}})", "task_005");
    // The edge runs from the item that waits to the item it waits on: S2 (task_003) needs T
    // (task_004) first.
    Answer dep = svc.call("POST", "/api/projects/pl/c/outline_edges", R"({"fields":{"from":"task_003","to":"task_004"}})");
    ASSERT_EQ(dep.status, 200u) << dep.body;
    write_doc("pl", "spec.md", "# Spec\n\nThe shop sells things.\n");
  }

  // Checks the id the service gave against the one the plan's description counts on, so a shift in
  // numbering shows up here and not in a later, less clear assertion.
  void item(const std::string& body, const std::string& want) {
    Answer a = svc.call("POST", "/api/projects/pl/c/tasks", body);
    ASSERT_EQ(a.status, 200u) << a.body;
    const json::Value v = a.json();
    const json::Value* rec = v.find("record");
    ASSERT_EQ(str(rec ? *rec : v, "id"), want) << a.body;
  }

  // Goes through the rezdev command line on the same root folder and not through HTTP, so it can
  // write into a plan or a project alike and change a file without a conversion.
  void write_doc(const std::string& project, const std::string& path, const std::string& text) {
    auto wrote = testing::rezdev("project artifact write '" + root() + "' " + project + " " + path, text);
    ASSERT_EQ(wrote.code, 0) << wrote.err;
  }

  // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. Output that
  // does not parse gives an empty string, which then fails the caller's own check.
  std::string read_doc(const std::string& project, const std::string& path) {
    auto read = testing::rezdev("project artifact read '" + root() + "' " + project + " " + path);
    EXPECT_EQ(read.code, 0) << read.err;
    auto v = json::parse(read.out);
    return v ? str(*v, "content") : std::string();
  }

  // Takes the last entry as the newest. An empty changelog gives an empty string, which matches no
  // tool name.
  std::string last_tool(const std::string& project) {
    const json::Value log = ok("GET", "/api/projects/" + project + "/changelog");
    const json::Value& entries = member(log, "entries");
    if (!entries.is_array() || entries.as_array().empty()) return "";
    return str(entries.as_array().back(), "tool");
  }

  // Compared before and after a request to show that it logged nothing in that project.
  std::uint64_t changelog_total(const std::string& project) {
    return static_cast<std::uint64_t>(num(ok("GET", "/api/projects/" + project + "/changelog"), "total"));
  }

  std::string root() const { return svc.home.root().string(); }

  // Reports a status other than 200 with the method, target and body, then still returns the
  // parsed answer, so the test carries on and later checks may fail as well.
  json::Value ok(const std::string& method, const std::string& target, const std::string& body = "") {
    Answer a = svc.call(method, target, body);
    EXPECT_EQ(a.status, 200u) << method << " " << target << " " << a.body;
    return a.json();
  }

  Served svc;
};

// The plan's epic E gives two tasks: S2, which has no children, and T, the leaf under S1. S1 gives
// none because it has a child, and the milestone M is skipped with a reason. The same request runs
// first as a dry run and then for real, so the preview can be held against the result.
TEST_F(PlanConvertOverHttp, DryRunThenConvertMakesTheProjectInStepWithItsPlan) {
  make_plan();
  const std::uint64_t before = changelog_total("pl");
  {
    const json::Value dry = ok("POST", "/api/plans/pl/convert",
                               R"({"items":["task_001"],"title":"Shop app","id":"shop","dryRun":true})");
    EXPECT_TRUE(flag_convert_flow(dry, "dryRun"));
    const json::Value& preview = member(dry, "preview");
    const json::Value& p0 = member(preview, "projects").as_array().at(0);
    EXPECT_EQ(str(p0, "id"), "shop");
    EXPECT_EQ(member(p0, "tasks").as_array().size(), 2u) << json::write(p0);
    EXPECT_EQ(json::write(member(p0, "skipped")),
              R"([{"item":"task_005","title":"M","why":"a milestone is a date to meet, not work: it stays in the plan"}])");
    // Both ends of S2 -> T become tasks of this project, so the dependency "lands" here and not in
    // the plan or in another project.
    EXPECT_EQ(json::write(member(p0, "dependencies")),
              R"([{"item":"task_003","on":"task_004","onTitle":"T","lands":"here"}])");
    EXPECT_EQ(changelog_total("pl"), before) << "a dry run writes nothing";
    // The previewed id is still free, which the real conversion below needs, since it asks for the
    // same one.
    EXPECT_EQ(svc.call("GET", "/api/projects/shop").status, 404u);
  }
  const json::Value made = ok("POST", "/api/plans/pl/convert", R"({"items":["task_001"],"title":"Shop app","id":"shop"})");
  const json::Value& projects = member(member(made, "made"), "projects");
  ASSERT_TRUE(projects.is_array() && projects.as_array().size() == 1u) << json::write(made);
  const json::Value& shop = projects.as_array()[0];
  // The link id is made by the service, so it is read from the answer and spliced into the
  // expected text below.
  const std::string link = str(shop, "linkId");
  ASSERT_FALSE(link.empty());
  // Comparing the written JSON checks the order of the keys as well as their values. The request
  // named no documents, yet docs is 1: leaving the field out takes the plan's spec.md along.
  EXPECT_EQ(json::write(shop), R"({"id":"shop","title":"Shop app","existing":false,"linkId":")" + link +
                                   R"(","tasks":2,"docs":1,"skipped":1,"dependencies":1})");
  // One project makes two writes under links: the plan's link record and the reference on the
  // project. No parent was asked for, so the parent and tree steps do not appear.
  EXPECT_EQ(json::write(member(made, "journal")),
            R"([{"step":"projects","writes":1},{"step":"links","writes":2},{"step":"docs","writes":1},)"
            R"({"step":"tasks","writes":2},{"step":"dependencies","writes":1}])");
  EXPECT_TRUE(member(made, "plan").find("items")) << "the plan read back";
  EXPECT_EQ(last_tool("pl"), "plan_convert");

  const json::Value meta = member(ok("GET", "/api/projects/shop"), "project");
  // The reference holds the same link id as the answer, which ties the project to its record in
  // the plan.
  EXPECT_EQ(json::write(member(member(meta, "meta"), "plan")), R"({"planId":"pl","linkId":")" + link + R"("})");
  // A coding project gets its repository, on main.
  const std::string repo = str(member(meta, "meta"), "repo");
  ASSERT_FALSE(repo.empty()) << json::write(meta);
  // symbolic-ref reads the branch name even in a repository with no commits, where resolving HEAD
  // to a commit would fail.
  auto head = testing::run_shell("git -C '" + repo + "' symbolic-ref HEAD");
  EXPECT_EQ(head.out, "refs/heads/main\n") << head.err;
  // Every leaf a task spawned from its item, its trail in its description.
  const json::Value tasks = ok("GET", "/api/projects/shop/c/tasks");
  const json::Value& records = member(tasks, "records");
  ASSERT_TRUE(records.is_array() && records.as_array().size() == 2u) << json::write(tasks);
  std::string t_body;
  for (const auto& r : records.as_array())
    if (str(r, "title") == "T") t_body = str(r, "body");
  // The trail names the ancestors from the epic down, E, S1, T, and ends with the item's id.
  // ends_with leaves room for a description ahead of it.
  EXPECT_TRUE(t_body.ends_with("From the plan \u201cShop\u201d (pl): E \u203a S1 \u203a T (task_004).")) << t_body;
  // The copy carries its origin; the project starts in step with the plan.
  EXPECT_NE(read_doc("shop", "plan/spec.md").find("origin:\n  plan: \"pl\"\n  path: \"spec.md\""), std::string::npos);
  // An exact baseline with nothing changed means the comparison with the plan starts from the
  // state the conversion saw.
  const json::Value drift = ok("GET", "/api/projects/shop/plan/drift");
  EXPECT_EQ(str(drift, "baseline"), "exact") << json::write(drift);
  EXPECT_FALSE(flag_convert_flow(drift, "changed")) << json::write(drift);
  // The edge S2 -> T between the two tasks, inside the project.
  const json::Value edges = ok("GET", "/api/projects/shop/c/outline_edges");
  ASSERT_EQ(member(edges, "records").as_array().size(), 1u) << json::write(edges);
}

// The cases share one plan and run in turn, which works because a refused request leaves the plan
// as it was for the next.
TEST_F(PlanConvertOverHttp, RefusalsWriteNothing) {
  make_plan();
  const std::uint64_t before = changelog_total("pl");
  // Builds 21 project entries, one over the limit of 20, with a comma before each but the first.
  // They all take task_004, yet the expected refusal is about the count, so the count has to be
  // checked before items shared between projects.
  std::string specs21;
  for (int i = 0; i < 21; ++i) specs21 += std::string(i ? "," : "") + R"({"items":["task_004"]})";
  // The expected text is the status and the start of the error. In the case with task_003 and
  // task_001 the two lists share no id, but S2 lies under E, so the overlap has to be found
  // through the tree.
  struct Case {
    std::string body;
    std::string out;
  } cases[] = {
      {R"({"items":["task_002"],"projects":[{"items":["task_003"]}]})",
       "400 items goes either flat (one project) or inside each of projects, not both"},
      {R"({"id":"x"})", "400 nothing to make: name the plan items to take (items, or projects:[{items}])"},
      {R"({"items":["task_005"]})",
       "400 project 1 would get no tasks: the items chosen hold only 'M'; pick epics, stories or tasks"},
      {R"({"layout":"several","projects":[{"items":["task_003"]},{"items":["task_001"]}]})",
       "400 item 'S2' (task_003) is in project 1 and project 2: give each item to one project"},
      {R"({"layout":"several","projects":[)" + specs21 + "]}", "400 21 projects in one convert; at most 20"},
      {R"({"items":["task_404"]})", "404 no item 'task_404' in plan 'pl': read the plan again (GET /api/plans/pl)"},
      {R"({"layout":"Several","items":["task_004"]})", "400 layout 'Several' must be one, several or parentWithChildren"},
      {R"({"items":["task_004"],"projectType":"nope"})", "400 no project type 'nope'. Known: "},
      {R"({"items":["task_004"],"docs":["gone.md"]})",
       "404 plan 'pl' has no document 'gone.md': its documents are spec.md"},
      {R"({"items":["task_004"],"existing":"pl"})",
       "400 existing 'pl' is a plan: a plan converts into coding projects, not into another plan"},
      {R"({"items":["task_004"],"parent":{"title":"P"}})",
       "400 parent and adopt go with layout parentWithChildren (or target workspace)"},
  };
  // Matching the start lets a case stop before a part that varies, such as the list of types after
  // "Known: ".
  for (const auto& c : cases) {
    Answer a = svc.call("POST", "/api/plans/pl/convert", c.body);
    EXPECT_TRUE(error_of_convert_flow(a).starts_with(c.out)) << c.body << ": " << a.status << " " << a.body;
  }
  EXPECT_EQ(error_of_convert_flow(svc.call("POST", "/api/plans/zz/convert", R"({"items":["task_004"]})")),
            "404 no plan 'zz': GET /api/plans lists the plans");
  // Checked once after the whole run: a write by any case, or by the request for the unknown plan,
  // would raise the total.
  EXPECT_EQ(changelog_total("pl"), before);
  EXPECT_EQ(member(ok("GET", "/api/plans/pl/links"), "links").as_array().size(), 0u);
}

// One project is followed through its life: made from S1, edited, extended with S2, then refreshed
// from a changed plan. The last part makes a build fail between two new projects.
TEST_F(PlanConvertOverHttp, AnEditedCopyIsKeptAndAFailedStepIsTakenBack) {
  make_plan();
  // S1 holds just T, so the project starts with one task and a copy of spec.md. S2 stays in the
  // plan for the later conversion.
  ok("POST", "/api/plans/pl/convert", R"({"items":["task_002"],"title":"Shop app","id":"shop"})");
  {
    const json::Value listed = ok("GET", "/api/plans/pl/links");
    const json::Value& rows = member(listed, "links");
    ASSERT_EQ(rows.as_array().size(), 1u) << json::write(listed);
    const json::Value& row = rows.as_array()[0];
    EXPECT_TRUE(flag_convert_flow(row, "exists") && flag_convert_flow(row, "follows")) << json::write(row);
    EXPECT_EQ(num(row, "drifted"), 0);
    EXPECT_EQ(num(row, "changes"), 0);
    EXPECT_EQ(str(row, "driftSummary"), "the plan has not changed since you last acknowledged it");
    EXPECT_EQ(json::write(member(listed, "docs")), R"(["spec.md"])");
  }
  // A copy edited in the project refuses to be made again over.
  write_doc("shop", "plan/spec.md", read_doc("shop", "plan/spec.md") + "A line of our own.\n");
  // This request names no documents, so spec.md would be copied again over the edited copy. The
  // later request passes an empty docs list, which leaves the document out and lets the same item
  // through.
  EXPECT_EQ(error_of_convert_flow(svc.call("POST", "/api/plans/pl/convert", R"({"items":["task_003"],"existing":"shop"})")),
            "409 project 'shop' edited its copy 'plan/spec.md': making it again would lose those edits. Leave "
            "'spec.md' out of the documents, or update the copy first (it asks)");
  {
    const json::Value plan = ok("GET", "/api/projects/shop/plan");
    const json::Value& doc = member(plan, "docs").as_array().at(0);
    // The two flags are independent: edited means the copy changed in the project, drifted means
    // the plan's original changed. Here just the first has happened.
    EXPECT_TRUE(flag_convert_flow(doc, "edited")) << json::write(doc);
    EXPECT_FALSE(flag_convert_flow(doc, "drifted"));
  }
  // Without the document the existing project takes S2; its link grows and
  // the edge to T, made earlier in the same project, is written now.
  const json::Value more =
      ok("POST", "/api/plans/pl/convert", R"({"items":["task_003"],"existing":"shop","docs":[]})");
  const json::Value& again = member(member(more, "made"), "projects").as_array().at(0);
  EXPECT_TRUE(flag_convert_flow(again, "existing"));
  // The counts cover this conversion alone: S2 is the one new task, though the project now holds T
  // as well.
  EXPECT_EQ(num(again, "tasks"), 1);
  EXPECT_EQ(num(again, "dependencies"), 1);
  // The second conversion extends the link's items in place, after the ones it already had.
  EXPECT_EQ(json::write(member(member(ok("GET", "/api/plans/pl/links"), "links").as_array().at(0), "items")),
            R"(["task_002","task_003"])");
  // The plan's document changes: the copy drifted; the diff and the refresh.
  write_doc("pl", "spec.md", "# Spec\n\nThe shop sells better things.\n");
  EXPECT_EQ(num(member(ok("GET", "/api/plans/pl/links"), "links").as_array().at(0), "drifted"), 1);
  // The hash after "sha256:" depends on the document's text, so the comparison stops just before
  // it.
  EXPECT_TRUE(str(ok("GET", "/api/projects/shop/plan/doc?path=plan/spec.md"), "diff")
                  .starts_with("--- plan/spec.md (your copy, from sha256:"));
  // The copy was both edited and behind its original. Making it again from the original clears
  // both flags, and the line added in the project goes with it.
  const json::Value fresh = ok("POST", "/api/projects/shop/plan/doc/refresh", R"({"path":"plan/spec.md"})");
  EXPECT_FALSE(flag_convert_flow(fresh, "drifted"));
  EXPECT_FALSE(flag_convert_flow(fresh, "edited"));

  // A plain file where a2's folder would go stops the build at its projects
  // step; a1, made before it, is taken back.
  { std::ofstream(svc.home.root() / "a2") << "in the way\n"; }
  // The projects are built in the order given, so a1 exists by the time a2 fails. With the two
  // swapped, there would be no finished project to take back.
  Answer failed = svc.call("POST", "/api/plans/pl/convert",
                           R"({"layout":"several","projects":[{"id":"a1","items":["task_002"]},)"
                           R"({"id":"a2","items":["task_003"]}]})");
  const std::string sentence = str(failed.json(), "error");
  // The start and the end of the sentence are fixed; the cause between them is left unchecked.
  EXPECT_TRUE(sentence.starts_with("The convert stopped at its projects step: ")) << failed.status << " " << failed.body;
  EXPECT_TRUE(sentence.ends_with("Everything it had made was taken back: nothing changed.")) << sentence;
  EXPECT_EQ(svc.call("GET", "/api/projects/a1").status, 404u);
  // A conversion that was taken back still leaves an entry in the plan's changelog, here the
  // newest one.
  EXPECT_EQ(last_tool("pl"), "plan_convert_rolled_back");
}

// A failure late in the build takes back the link, the plan reference and
// the copy it had written into an existing project: one task there already
// stands for both ends of S2 -> T, so the edge between them would wait on
// itself.
TEST_F(PlanConvertOverHttp, ALateFailureTakesBackLinksReferencesAndCopies) {
  make_plan();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"shop","title":"Shop","repo":false})").status, 200u);
  // This one task carries spawnedFrom links to both S2 and T, so the conversion finds both items
  // already present and has no task to make.
  Answer both = svc.call("POST", "/api/projects/shop/c/tasks",
                         R"({"title":"Both","fields":{"links":[{"rel":"spawnedFrom","id":"task_003","projectId":"pl"},)"
                         R"({"rel":"spawnedFrom","id":"task_004","projectId":"pl"}]}})");
  ASSERT_EQ(both.status, 200u) << both.body;
  // E brings in S2 and T, which both map to the task above, so the dependency between them would
  // join that task to itself. The links and docs steps have already written by then.
  Answer failed = svc.call("POST", "/api/plans/pl/convert", R"({"items":["task_001"],"existing":"shop"})");
  const std::string sentence = str(failed.json(), "error");
  EXPECT_EQ(failed.status, 400u) << failed.body;
  EXPECT_TRUE(sentence.starts_with("The convert stopped at its dependencies step: ")) << sentence;
  EXPECT_TRUE(sentence.ends_with("Everything it had made was taken back: nothing changed.")) << sentence;
  const json::Value meta = member(ok("GET", "/api/projects/shop"), "project");
  // The project was there before the conversion, so it stays; just the plan reference written into
  // it is gone.
  EXPECT_TRUE(member(member(meta, "meta"), "plan").is_null()) << json::write(meta);
  EXPECT_EQ(member(ok("GET", "/api/plans/pl/links"), "links").as_array().size(), 0u);
  EXPECT_EQ(svc.call("GET", "/api/projects/shop/plan/doc?path=plan/spec.md").status, 404u) << "the copy is gone";
  const json::Value log = ok("GET", "/api/projects/pl/changelog?tool=plan_convert_rolled_back");
  const json::Value& entry = member(log, "entries").as_array().at(0);
  // The list of undone writes has no projects or tasks step: the project already existed and its
  // one task already stood for both items.
  EXPECT_EQ(json::write(member(member(entry, "args"), "undone")),
            R"([{"step":"links","writes":2},{"step":"docs","writes":1}])");
  EXPECT_EQ(str(member(entry, "args"), "failedAt"), "dependencies");
}

// The dependent item first: its edge points into the plan until the item it
// waits on becomes a task elsewhere, and then follows that task.
TEST_F(PlanConvertOverHttp, AnEdgeIntoThePlanFollowsItsItemIntoAProject) {
  make_plan();
  // Takes S2 alone. T, the item it waits on, stays in the plan and has no task yet.
  ok("POST", "/api/plans/pl/convert", R"({"items":["task_003"],"id":"a"})");
  // Expects exactly one edge and returns its fields. With no record it returns null, so the lines
  // that follow fail their checks without indexing an empty array.
  auto only_edge = [&](const std::string& project) {
    const json::Value edges = ok("GET", "/api/projects/" + project + "/c/outline_edges");
    const json::Value& records = member(edges, "records");
    EXPECT_EQ(records.as_array().size(), 1u) << json::write(edges);
    return records.as_array().empty() ? json::Value() : member(records.as_array()[0], "fields");
  };
  {
    const json::Value e = only_edge("a");
    EXPECT_EQ(str(e, "to"), "task_004");
    // While T has no task, the edge names the plan as the target's project and the plan item's own
    // id as the target.
    EXPECT_EQ(str(e, "toProject"), "pl");
  }
  const json::Value made = ok("POST", "/api/plans/pl/convert", R"({"items":["task_004"],"id":"b"})");
  // Maps a project outside this conversion to the number of its edges that were re-pointed: one in
  // a, because T has now become a task in b.
  EXPECT_EQ(json::write(member(member(made, "made"), "dependenciesElsewhere")), R"({"a":1})");
  const json::Value b_tasks = ok("GET", "/api/projects/b/c/tasks");
  const std::string t = str(member(b_tasks, "records").as_array().at(0), "id");
  // only_edge checks again that there is a single edge, so the old one was changed and no second
  // one was added beside it.
  const json::Value e = only_edge("a");
  EXPECT_EQ(str(e, "to"), t);
  EXPECT_EQ(str(e, "toProject"), "b");
}

// Target workspace: a new parent above the project, both in a new space,
// whose name a second space may not take.
TEST_F(PlanConvertOverHttp, AParentAndAWorkspace) {
  make_plan();
  // The body names no parent, but target workspace makes one anyway, with its title and id taken
  // from the plan "Shop".
  const json::Value made = ok("POST", "/api/plans/pl/convert",
                              R"({"target":"workspace","items":["task_004"],"id":"t-app","workspace":{"name":"Shop space"}})");
  const json::Value& m = member(made, "made");
  EXPECT_EQ(json::write(member(m, "parent")), R"({"id":"shop","title":"Shop","existing":false})");
  EXPECT_EQ(str(member(m, "workspace"), "name"), "Shop space");
  EXPECT_FALSE(flag_convert_flow(member(m, "workspace"), "existing"));
  // Links again counts two writes, as for a single project without a parent, so the new parent
  // adds none. There is no dependencies step, because T itself waits on nothing and S2 was not
  // converted.
  EXPECT_EQ(json::write(member(made, "journal")),
            R"([{"step":"parent","writes":1},{"step":"projects","writes":1},{"step":"tree","writes":1},)"
            R"({"step":"links","writes":2},{"step":"docs","writes":1},{"step":"tasks","writes":1},)"
            R"({"step":"workspace","writes":1}])");
  const json::Value child = member(ok("GET", "/api/projects/t-app"), "project");
  EXPECT_EQ(str(member(child, "meta"), "parentId"), "shop");
  // The name is compared without its outer spaces and without regard to case, so " shop SPACE "
  // clashes with "Shop space". The message shows the trimmed form.
  EXPECT_EQ(error_of_convert_flow(svc.call("POST", "/api/plans/pl/convert",
                              R"({"target":"workspace","items":["task_003"],"workspace":{"name":" shop SPACE "}})")),
            "409 a workspace is already called 'shop SPACE': give the new one another name, or add to that one");
  // The space takes the next parent in as a member.
  const std::string space = str(member(m, "workspace"), "id");
  // The parent gets its own title here, and the space is named by the id read from the first
  // answer.
  const json::Value more = ok("POST", "/api/plans/pl/convert",
                              R"({"target":"workspace","items":["task_003"],"parent":{"title":"Other"},)"
                              R"("workspace":{"existing":")" + space + R"("}})");
  EXPECT_TRUE(flag_convert_flow(member(member(more, "made"), "workspace"), "existing"));
  // Looks for the workspace entry alone, so the other steps can change without breaking this
  // check. Joining an existing space counts as one write, just as making one does.
  EXPECT_EQ(json::write(member(more, "journal")).find(R"({"step":"workspace","writes":1})") != std::string::npos, true);
}

// Sixteen conversions at once: eight of disjoint items into new projects,
// eight of one item into one existing project. Each answers; no item gets
// two tasks in one project; the plan links exactly the projects made.
TEST_F(PlanConvertOverHttp, ConversionsAtOnceStayWhole) {
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Many","id":"pl"})").status, 200u);
  // The padding keeps ids at three digits: 1 gives task_001, and 10 gives task_010.
  for (int i = 1; i <= 10; ++i)
    item(R"({"title":"T)" + std::to_string(i) + R"("})", "task_" + std::string(i < 10 ? "00" : "0") + std::to_string(i));
  ok("POST", "/api/plans/pl/convert", R"({"items":["task_010"],"id":"hub"})");
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // just its own slot, which needs no lock.
  std::vector<Answer> answers(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Threads 0 to 7 take task_001 to task_008 and name no id, so the service has to choose
      // eight ids that do not clash. Threads 8 to 15 all send the same request for task_009 into
      // hub.
      const std::string body = i < 8 ? R"({"items":["task_00)" + std::to_string(i + 1) + R"("]})"
                                     : std::string(R"({"items":["task_009"],"existing":"hub","docs":[]})");
      answers[i] = svc.call("POST", "/api/plans/pl/convert", body);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> made{"hub"};
  for (int i = 0; i < 16; ++i) {
    // The eight equal requests must succeed too: an item that already has its task in the project
    // is not a refusal.
    ASSERT_EQ(answers[i].status, 200u) << i << " " << answers[i].body;
    const json::Value v = answers[i].json();
    for (const auto& p : member(member(v, "made"), "projects").as_array()) made.insert(str(p, "id"));
  }
  // Eight new projects and hub make nine. The set folds the eight answers that name hub into one.
  EXPECT_EQ(made.size(), 9u);
  std::set<std::string> linked;
  const json::Value listed = ok("GET", "/api/plans/pl/links");
  for (const auto& l : member(listed, "links").as_array()) linked.insert(str(l, "project"));
  EXPECT_EQ(linked, made);
  for (const auto& id : made) {
    const json::Value tasks = ok("GET", "/api/projects/" + id + "/c/tasks");
    std::set<std::string> from;
    // insert reports false for an item id already seen, so a second task from the same item in one
    // project fails here.
    for (const auto& r : member(tasks, "records").as_array()) {
      const json::Value& links = member(member(r, "fields"), "links");
      for (const auto& l : links.as_array()) EXPECT_TRUE(from.insert(str(l, "id")).second) << id << " " << json::write(r);
    }
  }
  // Hub holds the tasks of task_010 and task_009: eight requests for the second still made just
  // one.
  EXPECT_EQ(member(ok("GET", "/api/projects/hub/c/tasks"), "records").as_array().size(), 2u);
}

}  // namespace
}  // namespace rez

namespace rez {
namespace {

// A plan file keeps its own item ids (login, form): its items still become
// tasks, each linked to the item it came from, and a task's parent found
// among the tasks made with it.
TEST_F(PlanConvertOverHttp, ItemsWithTheirFilesIdsBecomeLinkedTasks) {
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // The rows carry their own ids and name parents by them. The epic login has form and page below
  // it, so converting it gives two tasks and none for login itself.
  const std::string csv = "id,kind,title,parent\r\nlogin,epic,Login,\r\nform,task,Form,login\r\npage,task,Page,login\r\n";
  ok("POST", "/api/plans/import",
     json::write(json::Value(json::Object{{"content", csv}, {"title", "Own ids"}, {"id", "own"}})));
  const json::Value made = ok("POST", "/api/plans/own/convert", R"({"items":["login"],"id":"own-app"})");
  const std::string projects = json::write(member(member(made, "made"), "projects"));
  EXPECT_NE(projects.find(R"("tasks":2)"), std::string::npos) << projects;
  const json::Value list = ok("GET", "/api/projects/own-app/c/tasks");
  std::set<std::string> from;
  for (const auto& r : member(list, "records").as_array())
    for (const auto& l : member(member(r, "fields"), "links").as_array())
      if (str(l, "rel") == "spawnedFrom") from.insert(str(l, "id") + "@" + str(l, "projectId"));
  // Joining the item id and the plan id with "@" checks both halves of each link in one
  // comparison, whatever the order of the records.
  EXPECT_EQ(from, (std::set<std::string>{"form@own", "page@own"})) << json::write(list);
  // An id the plan does not hold is still refused with its sentence.
  Answer bad = svc.call("POST", "/api/projects/own-app/c/tasks",
                        R"({"title":"X","fields":{"links":[{"rel":"about","id":"gone","projectId":"own"}]}})");
  EXPECT_EQ(error_of_convert_flow(bad), "400 link about → 'gone': 'gone' is not a record id of project 'own' — a link names a "
                           "record (task_001, prd_001, <collection>_NNN), the project itself, or a document by its path");
}

}  // namespace
}  // namespace rez
