// Scope cards, technology choices, requirement sections, outline edges and
// brainstorm questions through the generic record routes of the real
// control plane in this process, on a project made by POST /api/projects;
// and where the folder store puts new documents: the file kind follows the
// caller's, the project's or the workspace's document format.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/env/env.hpp"
#include "service/bus/bus.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/collections/writes.hpp"
#include "project/project/record_test_json.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"

namespace rez::project {
namespace {

namespace fs = std::filesystem;
using Plane = control_plane::InProcess;

using testing_json::at;
using testing_json::text;

// Puts the two store variables into the process environment for as long as the object lives. A
// null argument unsets its variable instead of leaving it alone, so a value from the shell that
// runs the tests cannot change which store or which ids a test gets.
struct Env {
  Env(const char* format, const char* ids) {
    if (format)
      rez::env::set_process("REZ_STORE_FORMAT", format);
    else
      rez::env::unset_process("REZ_STORE_FORMAT");
    if (ids)
      rez::env::set_process("REZ_STORE_IDS", ids);
    else
      rez::env::unset_process("REZ_STORE_IDS");
  }
  // Both variables are unset, not put back to what they held before. Two of these alive at once
  // would disturb each other: the one that ends first also clears the settings of the other.
  ~Env() {
    rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::unset_process("REZ_STORE_IDS");
  }
};

// A control plane of its own with one project, p1, for each test. The members are built in the
// order they are declared, so env has set the variables before plane is constructed, and it is
// destroyed after plane. Swapping the two declarations would start the plane under the wrong
// settings.
struct Project_routes_collection_checks {
  // Format "1" gives the plain files, a null format the folder store. Leaving ids out unsets
  // REZ_STORE_IDS, so a test that names ids of the folder store such as task_001 has to pass
  // "counter".
  explicit Project_routes_collection_checks(const char* format, const char* ids = nullptr) : env(format, ids) {
    auto made = plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    // A non-fatal check, because a fatal gtest assertion cannot be used in a constructor. If the
    // project is not made, the test still runs on and its later calls fail as well.
    EXPECT_EQ(made.status, 200u) << made.body;
  }
  // Returns the answer unchecked, so a test can look at a refusal. The headers carry what a caller
  // says about itself, such as the document format it wants.
  Plane::Answer post(std::string col, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return plane.call_with("POST", "/api/projects/p1/c/" + col, std::move(body), headers);
  }
  // For writes that are expected to succeed: a refusal is reported with the answer's body, and the
  // result is the "record" member alone, without the envelope around it.
  json::Value record(std::string col, std::string body) const {
    auto a = post(std::move(col), std::move(body));
    EXPECT_EQ(a.status, 200u) << a.body;
    return at(a.json(), {"record"});
  }
  // The project's folder on disk, for checks of what was really stored rather than what was
  // answered.
  fs::path dir() const { return plane.root() / "p1"; }
  Env env;
  Plane plane;
};

TEST(CollectionChecks, ScopeTechnologyAndRequirementsThroughTheRecordRoutes) {
  Project_routes_collection_checks p("1");
  // Only a title is sent, so the fields that come back are the defaults a create fills in.
  const json::Value card = p.record("scope", R"({"title":"Users"})");
  EXPECT_EQ(text(at(card, {"id"})), "scope_001");
  EXPECT_EQ(json::write(at(card, {"fields"})), R"({"body":null,"facet":"other","status":"raw"})");

  // The layer is trimmed and lower-cased before it is stored: " Hosting " becomes "hosting". The
  // refused "HOSTING" below collides with this record only because both are brought to the same
  // form.
  const json::Value tech = p.record("technology", R"({"title":"Cloudflare Workers","fields":{"layer":" Hosting "}})");
  EXPECT_EQ(text(at(tech, {"id"})), "tech_001");
  EXPECT_EQ(text(at(tech, {"fields", "layer"})), "hosting");
  EXPECT_FALSE(tech.as_object().contains("createdAt")) << json::write(tech);

  // A level 1 section opens the next group and a level 2 section counts within the current one.
  // Levels 1, 2, 2, 1, 2 therefore give 1, 1.1, 1.2, then 2, and the count starts again at 2.1.
  std::vector<std::string> index;
  for (int level : {1, 2, 2, 1, 2})
    index.push_back(text(at(p.record("prd", R"({"title":"S","fields":{"level":)" + std::to_string(level) + "}}"),
                            {"index"})));
  EXPECT_EQ(index, (std::vector<std::string>{"1", "1.1", "1.2", "2", "2.1"}));

  // Taken after the five sections are made and before the refusals, so that a refused section that
  // was written anyway shows as a difference in the bytes.
  const std::string prd_before = testing::read_file(p.dir() / "prd.json");
  // Each case breaks one rule with an otherwise valid body. The technology case depends on
  // tech_001 made above, whose title and id appear in the expected text.
  struct Case {
    std::string col, body, want;
  } refused[] = {
      {"scope", R"({"title":"U","fields":{"facet":"legal"}})",
       R"(facet "legal" must be one of: business, design, technology, ux, content, other)"},
      {"technology", R"({"title":"Fly","fields":{"layer":"HOSTING"}})",
       "layer 'hosting' is already recorded as 'Cloudflare Workers' (tech_001) — one choice per layer; PATCH that "
       "record or DELETE it first"},
      {"prd", R"({"title":"S","fields":{"level":3}})",
       "level 3 must be 1 (a group) or 2 (a requirement) — three levels is numbering ceremony no PRD this size needs"},
  };
  for (const auto& c : refused) {
    auto a = p.post(c.col, c.body);
    EXPECT_EQ(a.status, 400u) << c.body << ": " << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want);
  }
  EXPECT_EQ(testing::read_file(p.dir() / "prd.json"), prd_before);
}

TEST(CollectionChecks, EdgesAndBrainstormThroughTheRecordRoutes) {
  Project_routes_collection_checks p("1");
  // Both tasks come first because the edges below name them, and with plain files they get the ids
  // task_001 and task_002 in this order.
  p.record("tasks", R"({"title":"One"})");
  p.record("tasks", R"({"title":"Two"})");
  // The task exists, so the refusal can only come from the two ends being equal.
  auto self = p.post("outline_edges", R"({"fields":{"from":"task_001","to":"task_001"}})");
  EXPECT_EQ(self.status, 400u);
  EXPECT_EQ(text(at(self.json(), {"error"})), "a task cannot depend on itself (from == to)");

  // The title sent here is dropped, since an edge's title is made from its two ends. The type is
  // left out and comes back as "depends_on", and "sf" is stored in capitals.
  const json::Value edge =
      p.record("outline_edges", R"({"title":"ignored","fields":{"from":"task_002","to":"task_001","depType":"sf"}})");
  EXPECT_EQ(text(at(edge, {"id"})), "edge_001");
  EXPECT_EQ(text(at(edge, {"title"})), "task_002 → task_001");
  EXPECT_EQ(text(at(edge, {"fields", "from"})), "task_002");
  EXPECT_EQ(text(at(edge, {"fields", "to"})), "task_001");
  EXPECT_EQ(text(at(edge, {"fields", "type"})), "depends_on");
  EXPECT_EQ(text(at(edge, {"fields", "depType"})), "SF");
  // A lag that was not given is answered as 0 but is not written to the file, so a reader of the
  // file has to take a missing lag as 0.
  EXPECT_EQ(at(edge, {"fields", "lag"}), json::Value(0));
  EXPECT_EQ(testing::read_file(p.dir() / "outline_edges.json").find("\"lag\""), std::string::npos);

  // The move route is shared by the collections, so the request reaches a handler and is refused
  // there with a reason instead of being an unknown route.
  auto move = p.plane.call("POST", "/api/projects/p1/c/outline_edges/edge_001/move", R"({"to":0})");
  EXPECT_EQ(move.status, 400u);
  EXPECT_EQ(text(at(move.json(), {"error"})), "edges have no order to move — nothing to do");

  // The title alone is not enough here: unlike the facet of a scope card, the round has no
  // default.
  auto q = p.post("brainstorm", R"({"title":"Who?"})");
  EXPECT_EQ(q.status, 400u);
  EXPECT_EQ(text(at(q.json(), {"error"})),
            "fields.round is required — one of: users-workflows, data-state, edge-cases, success-criteria");
}

// The same steps run against both stores. Counter ids are asked for in both, so that the tasks are
// task_001 to task_003 in the folder store too.
TEST(CollectionChecks, EdgePatchesChangeTheEdgeAsACreateWouldCheckIt) {
  for (const char* format : {"1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(format ? "plain" : "folder store");
    Project_routes_collection_checks p(format, "counter");
    for (const char* t : {"One", "Two", "Three"}) p.record("tasks", std::string(R"({"title":")") + t + "\"}");
    const json::Value edge = p.record("outline_edges", R"({"fields":{"from":"task_002","to":"task_001"}})");
    // The id is read from the answer and not written out, because the two stores need not name an
    // edge alike.
    const std::string id = text(at(edge, {"id"}));
    const std::string path = "/api/projects/p1/c/outline_edges/" + id;
    auto patch = [&](const std::string& body) { return p.plane.call("PATCH", path, body); };
    // A patch is checked against the edge it would produce, not only against what it sends. The
    // body with only "to":"task_002" is refused because the stored from is already task_002. An
    // unknown field is refused even beside a blank end that would itself have been ignored.
    struct Case {
      std::string body;
      unsigned status;
      std::string want;
    } refused[] = {
        {R"({"baseUpdatedAt":"x"})", 400,
         "nothing recognisable to change — accepted: fields.{from, to, type, toProject, depType, lag} (baseUpdatedAt "
         "guards against concurrent edits)"},
        {R"({"fields":{"lag":1,"weight":2}})", 400, "unknown field 'weight' — accepted: from, to, type, toProject, depType, lag"},
        {R"({"fields":{"from":"   ","note":1}})", 400, "unknown field 'note' — accepted: from, to, type, toProject, depType, lag"},
        {R"({"fields":{"from":5}})", 400, "from must be a string, got 5"},
        {R"({"fields":{"to":"task_002"}})", 400, "a task cannot depend on itself (from == to)"},
        {R"({"fields":{"to":"task_404"}})", 400, "fields.to 'task_404' is not a task in this project"},
        {R"({"fields":{"depType":"XX"}})", 400, "depType must be one of FS, SS, FF, SF, got \"XX\""},
        {R"({"fields":{"lag":1},"baseUpdatedAt":"1999-01-01T00:00:00.000000Z"})", 409,
         "the record changed since your baseUpdatedAt — merge onto this and retry"},
    };
    for (const auto& c : refused) {
      auto a = patch(c.body);
      EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
      EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.body;
    }
    EXPECT_EQ(p.plane.call("PATCH", "/api/projects/p1/c/outline_edges/edge_999", R"({"fields":{"lag":1}})").status, 404u);

    // Sends the time stamp from the edge's creation. A stale stamp is answered with 409 above, so
    // a 200 here also shows that none of the refused patches touched the record. The lag may be
    // negative, and "ss" is stored as "SS".
    auto a = patch(R"({"fields":{"depType":"ss","lag":-2},"baseUpdatedAt":")" + text(at(edge, {"updatedAt"})) + "\"}");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(text(at(a.json(), {"record", "id"})), id);
    EXPECT_EQ(text(at(a.json(), {"record", "fields", "depType"})), "SS");
    EXPECT_EQ(at(a.json(), {"record", "fields", "lag"}), json::Value(-2));
    // A blank or null end is not given: the stored one stays.
    for (const char* blank : {R"({"fields":{"from":"   "}})", R"({"fields":{"to":null,"lag":3}})",
                              R"({"fields":{"from":"","to":"\t"}})"}) {
      a = patch(blank);
      ASSERT_EQ(a.status, 200u) << blank << ": " << a.body;
      // The title is built from the ends, so an unchanged title shows that both of them were kept.
      // The second body also carries a real change, lag 3, which must not be lost beside the null.
      EXPECT_EQ(text(at(a.json(), {"record", "title"})), "task_002 → task_001") << blank;
    }
    // Other ends: the same edge in a plain file, the edge of those ends in a
    // folder store; either way one edge, read back as answered.
    a = patch(R"({"fields":{"to":"task_003"}})");
    ASSERT_EQ(a.status, 200u) << a.body;
    const json::Value moved = at(a.json(), {"record"});
    EXPECT_EQ(text(at(moved, {"title"})), "task_002 → task_003");
    // The depType set two steps earlier has to survive a patch that names only an end.
    EXPECT_EQ(text(at(moved, {"fields", "depType"})), "SS");
    // Checked for the plain file alone, as the folder store may answer with another id once the
    // ends differ.
    if (format) EXPECT_EQ(text(at(moved, {"id"})), id);
    const json::Value listed = p.plane.call("GET", "/api/projects/p1/c/outline_edges").json();
    // If a store made a new edge for the new ends and left the old one in place, this would be 2.
    ASSERT_EQ(at(listed, {"records"}).as_array().size(), 1u) << json::write(listed);
    EXPECT_EQ(text(at(at(listed, {"records"}).as_array()[0], {"id"})), text(at(moved, {"id"})));
  }
}

TEST(CollectionChecks, LinksNameTargetsThatExist) {
  Project_routes_collection_checks p("1");
  // A second project gives the links with a projectId something to resolve against. It has no
  // tasks, so task_001 is found in p1 but not in p2.
  ASSERT_EQ(p.plane.call("POST", "/api/projects", R"({"id":"p2","title":"P2","typeId":"general"})").status, 200u);
  p.record("tasks", R"({"title":"One"})");
  const std::string prd = text(at(p.record("prd", R"({"title":"Login"})"), {"id"}));
  // Documents as the artifact writer stores them, and links beside one.
  auto doc = write_artifact(p.plane.root(), "p1", "notes/a.md", "# A\n");
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_TRUE(write_artifact(p.plane.root(), "p2", "b.md", "# B\n"));
  // The folder comes from the path the writer returned, so the links are placed beside the
  // document wherever the store keeps it.
  const fs::path notes = fs::path(*doc).parent_path();
  // Three symbolic links: to a document in the same folder, to a file outside the project, and to
  // the folder itself under another name. All three are refused below, even though the first and
  // the third lead to a document that exists.
  fs::create_symlink("a.md", notes / "inside.md");
  fs::create_symlink("/etc/hostname", notes / "outside.md");
  fs::create_symlink(notes, notes.parent_path() / "through");
  // Compared after the refusals to show that none of them wrote a task.
  const std::string before = testing::read_file(p.dir() / "tasks.json");
  // Builds the one text expected for a document link that is refused. A missing file, a folder, a
  // path outside the project and a symbolic link are all answered alike, with the path as the
  // caller sent it.
  const auto no_doc = [](std::string rel, std::string path, std::string project) {
    return "link " + rel + " → document '" + path + "': project '" + project +
           "' has no document at that path — GET /api/projects/" + project +
           "/artifacts lists its documents (for a plan, rez_plan_drift names the paths that changed)";
  };
  struct Case {
    std::string links, want;
  } refused[] = {
      {R"([{"rel":"implements","id":"prd_404"}])", "link implements → 'prd_404': no record 'prd_404' in prd of project 'p1'"},
      {R"([{"rel":"blocks","id":"task_001","projectId":"nope"}])",
       "link blocks → 'task_001': no project 'nope' — projectId names the project the target lives in"},
      {R"([{"rel":"blocks","id":"task_001","projectId":"p2"}])",
       "link blocks → 'task_001': no record 'task_001' in tasks of project 'p2'"},
      {R"([{"rel":"about","id":"zzz"}])",
       "link about → 'zzz': 'zzz' is not a record id of project 'p1' — a link names a record (task_001, prd_001, "
       "<collection>_NNN), the project itself, or a document by its path"},
      // A document link's path is read in the project it names, under its
      // folder, through no symbolic link.
      {R"([{"rel":"spec","id":"doc","path":"../../../etc/shadow"}])", no_doc("spec", "../../../etc/shadow", "p1")},
      {R"([{"rel":"spec","id":"doc","path":"/etc/hostname"}])", no_doc("spec", "/etc/hostname", "p1")},
      {R"([{"rel":"spec","id":"doc","path":"notes/missing.md"}])", no_doc("spec", "notes/missing.md", "p1")},
      {R"([{"rel":"spec","id":"doc","path":"notes"}])", no_doc("spec", "notes", "p1")},
      {R"([{"rel":"spec","id":"doc","path":"notes/inside.md"}])", no_doc("spec", "notes/inside.md", "p1")},
      {R"([{"rel":"spec","id":"doc","path":"notes/outside.md"}])", no_doc("spec", "notes/outside.md", "p1")},
      {R"([{"rel":"spec","id":"doc","path":"through/a.md"}])", no_doc("spec", "through/a.md", "p1")},
      {R"([{"rel":"spec","id":"doc","projectId":"p2","path":"notes/a.md"}])", no_doc("spec", "notes/a.md", "p2")},
      {R"([{"rel":"spec","id":"x","kind":"doc"}])", no_doc("spec", "", "p1")},
      {R"([{"rel":"about","id":"doc:b.md"}])", no_doc("about", "b.md", "p1")},
  };
  for (const auto& c : refused) {
    // The links are spliced in as raw JSON, so each case is one link inside an otherwise valid
    // task.
    auto a = p.post("tasks", R"({"title":"T","fields":{"links":)" + c.links + "}}");
    EXPECT_EQ(a.status, 400u) << c.links << ": " << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.links;
  }
  EXPECT_EQ(testing::read_file(p.dir() / "tasks.json"), before);
  // A record, the project itself, another project, a document by each of
  // the three forms, and one of another project.
  const json::Value made = p.record(
      "tasks", R"({"title":"T","fields":{"links":[{"rel":"implements","id":")" + prd +
                   R"("},{"rel":"about","id":"p1"},{"rel":"about","id":"p2","projectId":"p2"},)"
                   R"({"rel":"spec","id":"doc","path":"notes/a.md"},{"rel":"about","id":"doc:notes/a.md"},)"
                   R"({"rel":"spec","id":"x","kind":"doc","path":"notes/a.md"},)"
                   R"({"rel":"spec","id":"doc","projectId":"p2","path":"b.md"}]}})");
  // Seven links are sent and seven come back: none is dropped, and the different ways of naming
  // the same document are not merged.
  EXPECT_EQ(at(made, {"fields", "links"}).as_array().size(), 7u) << json::write(made);
  // A record's own links do not name it.
  auto own = p.plane.call("PATCH", "/api/projects/p1/c/tasks/task_001",
                          R"({"fields":{"links":[{"rel":"blocks","id":"task_001"}]}})");
  // task_001 exists, so this is the rule against pointing at oneself and not a target that could
  // not be found.
  EXPECT_EQ(own.status, 400u);
  EXPECT_EQ(text(at(own.json(), {"error"})), "a blocks link cannot point at the item itself ('task_001')");
  // Null links: none.
  auto none = p.plane.call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"fields":{"links":null}})");
  EXPECT_EQ(none.status, 200u) << none.body;
}

// Many tasks made in one write: each answered in its place, a refused one
// leaving the others made, a parent found among the tasks made before it,
// every task made journalled.
TEST(CollectionChecks, ManyTasksInOneWriteAnswerEachInItsPlace) {
  for (const char* format : {static_cast<const char*>("1"), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(format ? format : "folder store");
    Project_routes_collection_checks p(format, "counter");
    // Calls the function directly rather than through a route. The fourth item names task_001 as
    // its parent, an id that exists only once the first item has been made, so the items have to
    // be handled in order.
    const auto made = collections::create_many(
        p.plane.root(), "p1", "tasks",
        {json::Object{{"title", "Epic"}, {"fields", json::Object{{"kind", "epic"}}}},
         json::Object{{"title", "Lost"}, {"fields", json::Object{{"parent", "task_404"}}}},
         json::Object{{"title", "  "}},
         json::Object{{"title", "Under"}, {"fields", json::Object{{"parent", "task_001"}}}}});
    // One result for each item given, refused ones included, so a caller can match results to
    // items by position.
    ASSERT_EQ(made.size(), 4u);
    ASSERT_TRUE(made[0]) << made[0].error().text;
    EXPECT_EQ(text(at(*made[0], {"id"})), "task_001");
    ASSERT_FALSE(made[1]);
    EXPECT_EQ(made[1].error().text,
              "no task 'task_404' — parent names the task this one sits under; list them with GET /c/tasks");
    ASSERT_FALSE(made[2]);
    // A title of blanks counts as no title.
    EXPECT_EQ(made[2].error().text, "title is required — what has to happen, in one line");
    ASSERT_TRUE(made[3]) << made[3].error().text;
    // The refused items use up no id: the fourth item gets task_002, not task_004.
    EXPECT_EQ(text(at(*made[3], {"id"})), "task_002");
    auto list = p.plane.call("GET", "/api/projects/p1/c/tasks");
    ASSERT_EQ(list.status, 200u) << list.body;
    EXPECT_EQ(json::write(list.json()).find("Lost"), std::string::npos);
    EXPECT_NE(json::write(list.json()).find("Under"), std::string::npos);
    auto log = p.plane.call("GET", "/api/projects/p1/changelog?tool=record_create");
    ASSERT_EQ(log.status, 200u) << log.body;
    // Two tasks were made, so there are two entries. A refused item leaves none.
    EXPECT_EQ(at(log.json(), {"entries"}).as_array().size(), 2u) << log.body;
  }
}

TEST(CollectionChecks, AProjectThatDeclaresNoneIsServedItsFamilysCollections) {
  // The fixture is not used because the project here is of type coding. As there, the variables
  // are set before the plane is built.
  Env env("1", "counter");
  Plane plane;
  auto made = plane.call("POST", "/api/projects", R"({"id":"c1","title":"C1","typeId":"coding"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  auto p = get(plane.root(), "c1");
  ASSERT_TRUE(p) << p.error().message;
  // Emptying the list and saving it gives a project that declares nothing of its own, which is the
  // state this test is about.
  p->collections.clear();
  ASSERT_TRUE(save(plane.root(), *p));
  auto bug = plane.call("POST", "/api/projects/c1/c/bugs", R"({"title":"Crash"})");
  EXPECT_EQ(bug.status, 200u) << bug.body;
  // The collection is served although the project no longer declares it, and its records are
  // numbered under the collection's own id.
  EXPECT_EQ(text(at(bug.json(), {"record", "id"})), "bugs_001");
  EXPECT_EQ(plane.call("GET", "/api/projects/c1/c/bugs/bugs_001").status, 200u);
  auto none = plane.call("GET", "/api/projects/c1/c/risks");
  EXPECT_EQ(none.status, 404u);
  // Only the start of the inherited list is matched, so collections that follow these three do not
  // break the test.
  EXPECT_NE(text(at(none.json(), {"error"})).find("; this project inherits: charter, design, adr"), std::string::npos)
      << none.body;
}

// The notices published since the cursor for the entity.
std::vector<bus::ChangeNotice> notices(std::uint64_t cursor, std::string_view entity) {
  std::vector<bus::ChangeNotice> out;
  // Asks for at most 1000 notices. When the bus answers with something other than a list, the
  // result stays empty, which is why the callers check for that before they use back().
  auto since = bus::events_since(cursor, 1000);
  if (auto* list = std::get_if<std::vector<bus::ChangeNotice>>(&since))
    for (auto& n : *list)
      if (n.entity == entity && n.project == "p1") out.push_back(n);
  return out;
}

TEST(CollectionChecks, APatchsNoticesSayWhatItChanges) {
  Project_routes_collection_checks p("1");
  const std::string card = text(at(p.record("scope", R"({"title":"Users"})"), {"id"}));
  p.record("tasks", R"({"title":"T"})");
  struct Case {
    std::string path, body, entity, id;
    std::vector<std::string> fields;
  } cases[] = {
      {"scope/" + card, R"({"title":"Users!","fields":{"facet":"ux"}})", "scope", card, {"title", "facet"}},
      {"tasks/task_001", R"({"fields":{"status":"doing"}})", "tasks", "task_001", {"status"}},
  };
  for (const auto& c : cases) {
    // Read right before the patch, so the notices of the records made during setup are left out.
    const auto cursor = bus::head();
    auto a = p.plane.call("PATCH", "/api/projects/p1/c/" + c.path, c.body);
    ASSERT_EQ(a.status, 200u) << a.body;
    auto got = notices(cursor, c.entity);
    ASSERT_FALSE(got.empty()) << c.path;
    EXPECT_EQ(got.back().id.value_or(""), c.id);
    // The title and the keys inside "fields" are listed together in one flat list, and the
    // comparison depends on their order.
    EXPECT_EQ(got.back().fields, c.fields);
  }
  // A refused patch leaves no scope behind: the next write's notice is its own.
  EXPECT_EQ(p.plane.call("PATCH", "/api/projects/p1/c/scope/" + card, R"({"fields":{"facet":"legal"}})").status, 400u);
  const auto cursor = bus::head();
  p.record("scope", R"({"title":"Admins"})");
  auto got = notices(cursor, "scope");
  ASSERT_FALSE(got.empty());
  // A create's notice carries neither an id nor fields. Had the refused patch left its scope in
  // place, the card's id and "facet" would turn up here.
  EXPECT_FALSE(got.back().id);
  EXPECT_TRUE(got.back().fields.empty());
}

// The files a folder store holds in one folder of the project.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  // A folder that is missing or cannot be read sets the error code, and the result is then an
  // empty list instead of an exception.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().filename().string());
  // A directory is read in no fixed order, so the names are sorted to make them comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// The two parts are separate blocks so that the first fixture is gone, and its variables unset,
// before the second one sets its own.
TEST(CollectionChecks, NewDocumentsOfTheFolderStoreFollowTheDocumentFormat) {
  {
    Project_routes_collection_checks p(nullptr);
    const json::Value card = p.record("scope", R"({"title":"Users"})");
    const std::string id = text(at(card, {"id"}));
    // Without counter ids the folder store makes an id of ten lower-case letters or digits after
    // the prefix, so the file names below are built from the id in the answer.
    EXPECT_TRUE(rez::testing::matches(id, "scope_[0-9a-z]{10}")) << id;
    const fs::path file = p.dir() / "docs" / "scope" / (id + ".mdx");
    ASSERT_TRUE(fs::exists(file)) << files_in(p.dir() / "docs" / "scope").size();
    const std::string body = testing::read_file(file);
    EXPECT_TRUE(rez::testing::finds(body, "\nrank: ") && rez::testing::finds(body, "\nhlc: "))
        << body;
    // An agent's choice of Markdown (a session's header).
    auto md = p.post("scope", R"({"title":"Admins"})", {{"x-rez-client", "mcp"}, {"x-rez-doc-format", "md"}});
    // The choice travels with this one request. The section made next sends no header and gets
    // .mdx again.
    ASSERT_EQ(md.status, 200u) << md.body;
    EXPECT_TRUE(fs::exists(p.dir() / "docs" / "scope" / (text(at(md.json(), {"record", "id"})) + ".md")));
    // Requirement sections alike; tasks keep their own Markdown files.
    const std::string sec = text(at(p.record("prd", R"({"title":"Login"})"), {"id"}));
    EXPECT_TRUE(fs::exists(p.dir() / "docs" / "prd" / (sec + ".mdx")));
    const std::string task = text(at(p.record("tasks", R"({"title":"T"})"), {"id"}));
    EXPECT_TRUE(fs::exists(p.dir() / "tasks" / (task + ".md")));
    // An item keeps the file it is in.
    auto patched = p.plane.call("PATCH", "/api/projects/p1/c/scope/" + id, R"({"title":"Users!"})");
    // The patch names no format, and it must neither move the card to another file nor leave a
    // second copy beside it.
    ASSERT_EQ(patched.status, 200u) << patched.body;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(p.dir() / "docs" / "scope" / (id + ".md")));
  }
  {
    // Counter ids; the project's own setting of Markdown.
    Project_routes_collection_checks p(nullptr, "counter");
    auto proj = get(p.plane.root(), "p1");
    ASSERT_TRUE(proj) << proj.error().message;
    proj->meta.doc_format = "md";
    // Saved before the first card is made, since the setting decides the kind of file a new
    // document gets.
    ASSERT_TRUE(save(p.plane.root(), *proj));
    EXPECT_EQ(text(at(p.record("scope", R"({"title":"Users"})"), {"id"})), "scope_001");
    // The whole folder is compared, so an extra .mdx file would fail the test too.
    EXPECT_EQ(files_in(p.dir() / "docs" / "scope"), std::vector<std::string>{"scope_001.md"});
    // The caller's MDX wins over the project.
    auto mdx = p.post("scope", R"({"title":"Admins"})", {{"x-rez-client", "mcp"}, {"x-rez-doc-format", "mdx"}});
    ASSERT_EQ(mdx.status, 200u) << mdx.body;
    EXPECT_TRUE(fs::exists(p.dir() / "docs" / "scope" / "scope_002.mdx"));
  }
}


TEST(CollectionChecks, APrdSectionTasksPointAtStays) {
  Project_routes_collection_checks p("1", "counter");
  const std::string sec = text(at(p.record("prd", R"({"title":"Login"})"), {"id"}));
  p.record("tasks", R"({"title":"One","fields":{"prd":")" + sec + "\"}}");
  // Run twice, with one and then with two tasks pointing at the section, because the refusal lists
  // the tasks and changes its wording from "it" to "them".
  auto del = [&] { return p.plane.call("DELETE", "/api/projects/p1/c/prd/" + sec); };
  auto one = del();
  EXPECT_EQ(one.status, 400u) << one.body;
  EXPECT_EQ(text(at(one.json(), {"error"})), "'" + sec + "' is the section task_001 point at — re-point or delete it first");
  p.record("tasks", R"({"title":"Two","fields":{"prd":")" + sec + "\"}}");
  auto two = del();
  EXPECT_EQ(text(at(two.json(), {"error"})),
            "'" + sec + "' is the section task_001, task_002 point at — re-point or delete them first");
  // The section can still be read after both refusals.
  EXPECT_EQ(p.plane.call("GET", "/api/projects/p1/c/prd/" + sec).status, 200u);
}

}  // namespace
}  // namespace rez::project
