// New plans made from plan files written into a real projects folder: ends
// and ids that hold white space, and item links into other projects, whose
// targets must be there.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/plan_io/plan_io.hpp"
#include "planning/plans/write.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/artifacts.hpp"

namespace rez::plan_io {
namespace {

// Left without its closing brace so that a test can add members to the item before closing it: "}"
// alone, or `,"links":[...]}`. kTwo is already a whole object and takes nothing more.
const std::string kOne =
    R"({"id":"t1","title":"One","status":"todo","kind":"task","origin":"imported","createdAt":"x")";
const std::string kTwo =
    R"({"id":"t2","title":"Two","status":"todo","kind":"task","origin":"imported","createdAt":"x"})";

// A plan file "q" (Q) of the items, deps and records given.
std::string plan_file(const std::string& items, const std::string& deps = "[]", const std::string& more = "") {
  // `items` and `deps` go in as ready JSON array text, unescaped. `more` lands straight after the
  // deps array, so it must be empty or begin with a comma, as in `,"views":[...]`.
  return R"({"format":"rez-plan","version":1,"plan":{"id":"q","title":"Q"},"items":)" + items + R"(,"deps":)" +
         deps + more + "}";
}

// A projects folder of its own for each test, so plans made in one test cannot take an id in
// another. The imports within one test do share it: a plan made by an earlier call is still there
// for the next.
struct Folder {
  Folder() { testing::write_file(dir.path() / ".rez/format", "1\n"); }  // plain projects keep edge ids
  // The file is written under the folder and sent as the file's text.
  Io<json::Value> import(const std::string& file, const std::string& id = "", bool dry_run = false) {
    // The same path is used on each call, so a later import overwrites the earlier upload. It lies
    // beside the projects, not inside one.
    const auto at = dir.path() / "upload" / "q.plan.json";
    testing::write_file(at, file);
    ImportBody body;
    body.content = testing::read_file(at);
    // An empty `id` leaves the body's id unset, which is different from asking for an empty one:
    // the import then goes by the plan id in the file.
    if (!id.empty()) body.id = id;
    body.dry_run = dry_run;
    // The last argument says that no agent is acting, so the limits on an agent's file stay out of
    // these tests.
    return import_plan(dir.path(), body, false);
  }
  testing::TempDir dir;
};

// Turns a JSON array of strings into a vector, so that a failed comparison prints the texts and
// their order matters.
std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.push_back(v.as_string());
  return out;
}

// Each case is refused with status 400 and one exact sentence. Dependencies are counted from 1, so
// the bad second entry is "dependency 2". The cases cover blank ends, ends and project ids with
// spaces, and item, field, view and link ids that cannot be ids, then a bad id in the request
// itself. All run in one folder, which works because a refused import leaves no "q" behind.
TEST(PlanFileImport, BlankEndsAndIdsWithSpacesAreRefusedWithTheirSentence) {
  Folder f;
  // The plain closed form of the first item. The case with item id 't 1' does not use it: it
  // appends a second "id" member to kOne, and the expected sentence names 't 1', so the later
  // member is the one that counts.
  const std::string one = kOne + "}";
  const std::string both = "[" + one + "," + kTwo + "]";
  struct Case {
    std::string file, id, want;
  } cases[] = {
      {plan_file(both, R"([{"from":"   ","to":"t2"}])"), "", "dependency 1: `from` must be a non-empty text"},
      {plan_file(both, R"([{"from":"t1","to":"t2"},{"from":"t2","to":""}])"), "",
       "dependency 2: `to` must be a non-empty text"},
      {plan_file(both, R"([{"from":"t1","to":"\t"}])"), "", "dependency 1: `to` must be a non-empty text"},
      {plan_file(both, R"([{"from":"t1","to":"t2","toProject":"  "}])"), "",
       "'One' (t1) waits on an item of project '  ': project id '  ' may only contain lowercase letters, digits, '-' "
       "and '_'"},
      {plan_file(both, R"([{"from":"t1","to":"t2","toProject":"other proj"}])"), "",
       "'One' (t1) waits on an item of project 'other proj': project id 'other proj' may only contain lowercase "
       "letters, digits, '-' and '_'"},
      {plan_file(both, R"([{"from":"t1","to":"t 9","toProject":"other"}])"), "",
       "'One' (t1) waits on 't 9' in project other: that cannot be an item id"},
      {plan_file("[" + kOne + R"(,"id":"t 1"}])"), "",
       "item 'One' (t 1): 't 1' cannot be an item id: lowercase letters, digits, _ and -, like task_001"},
      {plan_file(both, R"([{"from":"t1","to":"t 2"}])"), "", "'One' (t1) waits on t 2, which is not in the file"},
      {plan_file(both, "[]", R"(,"fields":[{"id":"f risk","title":"Risk","fields":{"type":"text"}}])"), "",
       "field 'Risk': 'f risk' cannot be its id"},
      {plan_file(both, "[]", R"(,"views":[{"id":"my view","title":"Mine","fields":{"kind":"list"}}])"), "",
       "saved view 'Mine': 'my view' cannot be its id"},
      {plan_file(both, "[]", R"(,"links":[{"id":" link_1","title":"Shop","fields":{"project":"shop"}}])"), "",
       "project link 'Shop': ' link_1' cannot be its id"},
      {plan_file(both, "[]", ",\"views\":[{\"id\":\"vue_\xC3\xA9\",\"title\":\"V\",\"fields\":{}}]"), "",
       "saved view 'V': 'vue_\xC3\xA9' cannot be its id"},
      {plan_file(both), "my plan", "project id 'my plan' may only contain lowercase letters, digits, '-' and '_'"},
  };
  for (const auto& c : cases) {
    auto made = f.import(c.file, c.id);
    // The streamed text is evaluated only when the assertion fails, which is when `made` holds a
    // value, so dereferencing it there is sound. The assertion also ends the test before error()
    // could be read from a success.
    ASSERT_FALSE(made) << c.file << ": " << json::write(*made);
    EXPECT_EQ(made.error().status, 400) << c.file;
    EXPECT_EQ(made.error().message, c.want) << c.file;
  }
  // Nothing was made by any of them.
  for (const char* id : {"q", "my plan"}) EXPECT_FALSE(std::filesystem::exists(f.dir.path() / id)) << id;
}

// Dependency ids and plan ids are held to different rules: "dep one" survives with its space,
// while the plan id "q 1" is given up for another id and the import still succeeds.
TEST(PlanFileImport, DependencyIdsAreKeptWholeAndAFilesPlanIdWithASpaceIsNotRestored) {
  Folder f;
  const std::string items = "[" + kOne + "}," + kTwo + "," +
                            R"({"id":"t3","title":"Three","status":"todo","kind":"task","origin":"imported","createdAt":"x"}])";
  // The third dependency has no id, so the import has to give it one.
  std::string file = plan_file(items, R"([{"id":"dep one","from":"t1","to":"t2"},{"id":"edge_7","from":"t2","to":"t3"},)"
                                      R"({"from":"t1","to":"t3"}])");
  // The 8 characters replaced are exactly `"id":"q"`. The plan object stands before the items in
  // the text, so the first match is the plan's own id.
  file.replace(file.find(R"("id":"q")"), 8, R"("id":"q 1")");
  auto made = f.import(file);
  ASSERT_TRUE(made) << made.error().message;
  const std::string id = made->find("id")->as_string();
  EXPECT_NE(id, "q 1");
  EXPECT_EQ(id.find(' '), std::string::npos) << id;
  // Reads the stored edges back under the id the import answered with, since the one in the file
  // was not used.
  auto loaded = collections::load_edges(f.dir.path(), id);
  ASSERT_TRUE(loaded);
  std::vector<std::string> ids;
  for (const auto& e : loaded->doc.edges) ids.push_back(e.id);
  // The new id follows the highest numbered one: edge_7 is present, so the next is edge_8. "dep
  // one" has no such number and does not count. The order is that of the file.
  EXPECT_EQ(ids, (std::vector<std::string>{"dep one", "edge_7", "edge_8"}));
}

// Links that cannot be resolved do not fail the import; each is left out with a warning. The same
// file is imported dry and then for real, and the stored plan is exported to see which links
// remained.
TEST(PlanFileImport, LinksIntoOtherProjectsMustFindTheirTargetThere) {
  Folder f;
  // The other project, its task and its document must exist before the import, because the targets
  // are looked up at that time.
  ASSERT_TRUE(plans::create_plan(f.dir.path(), plans::CreateBody{"Other", "other", std::nullopt, std::nullopt}));
  auto task = collections::create_task(f.dir.path(), "other", *json::parse(R"({"title":"There"})")->get_object());
  ASSERT_TRUE(task) << task.error().text;
  // The task's id is taken from the answer and put into the link below, so the test does not
  // depend on how ids are numbered.
  const std::string there = task->find("id")->as_string();
  ASSERT_TRUE(project::write_artifact(f.dir.path(), "other", "notes.md", "# Notes\n"));
  // Kept: a task of the other project, the other project itself, a document
  // there; a link inside the plan (also by its own id) travels unchecked,
  // whether or not its item is in the file.
  const std::string kept = R"([{"rel":"blocks","id":")" + there + R"(","projectId":"other"},)"
                           R"({"rel":"about","id":"other","projectId":"other"},)"
                           R"({"rel":"notes","id":"doc","projectId":"other","path":"notes.md"},)"
                           R"({"rel":"about","id":"t9"},{"rel":"about","id":"t9","projectId":"q"},)";
  // Left out: a missing task, a project that is not here, an id that is no
  // record of any collection, a document the other project does not hold,
  // a path that leaves its folder.
  const std::string dropped = R"({"rel":"blocks","id":"task_404","projectId":"other"},)"
                              R"({"rel":"blocks","id":"task_001","projectId":"nope"},)"
                              R"({"rel":"about","id":"t 1","projectId":"other"},)"
                              R"({"rel":"notes","id":"doc","projectId":"other","path":"gone.md"},)"
                              R"({"rel":"notes","id":"doc:../q/project.json","projectId":"other"}])";
  // `kept` opens the array and ends in a comma, `dropped` closes it, so the two only form valid
  // JSON when joined in this order.
  const std::string items = "[" + kOne + R"(,"links":)" + kept + dropped + "}," + kTwo + "]";
  // The dry run has to come first: after the real import "q" exists, and the check that nothing
  // was written would mean nothing.
  auto dry = f.import(plan_file(items), "", true);
  ASSERT_TRUE(dry) << dry.error().message;
  // One warning for each dropped link, in the order of the file; the five kept links add none.
  const std::vector<std::string> warnings{
      "item t1: a link was left out: link blocks → 'task_404': no record 'task_404' in tasks of project 'other'",
      "item t1: a link was left out: link blocks → 'task_001': no project 'nope' — projectId names the project the "
      "target lives in",
      "item t1: a link was left out: link about → 't 1': 't 1' is not a record id of project 'other' — a link names a "
      "record (task_001, prd_001, <collection>_NNN), the project itself, or a document by its path",
      "item t1: a link was left out: link notes → document 'gone.md': project 'other' has no document at that path — "
      "GET /api/projects/other/artifacts lists its documents (for a plan, rez_plan_drift names the paths that "
      "changed)",
      "item t1: a link was left out: link notes → document '../q/project.json': project 'other' has no document at "
      "that path — GET /api/projects/other/artifacts lists its documents (for a plan, rez_plan_drift names the paths "
      "that changed)"};
  EXPECT_EQ(texts(*dry->find("warnings")), warnings);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "q")) << "a dry run writes nothing";

  // The real import must give the same warnings as the dry run, so what a dry run reports can be
  // relied on.
  auto made = f.import(plan_file(items));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->find("id")->as_string(), "q");
  EXPECT_EQ(texts(*made->find("warnings")), warnings);
  auto file = export_json(f.dir.path(), "q");
  ASSERT_TRUE(file) << file.error().message;
  // A reference into `file`, which must outlive it. Item 0 is t1, the only item given links.
  const json::Value& links = *file->find("items")->as_array().at(0).find("links");
  // The trailing comma of `kept` is cut off and the array closed. Parsing and writing it again
  // gives both sides the same formatting, so the comparison is about content and order: the link
  // with projectId "q" must come back with that member still in place.
  EXPECT_EQ(json::write(links), json::write(*json::parse(kept.substr(0, kept.size() - 1) + "]")));
}

}  // namespace
}  // namespace rez::plan_io
