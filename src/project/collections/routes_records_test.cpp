// The collection reads over the real control plane in this process, on
// projects made by POST /api/projects in both layouts: the task list's
// pages, ids, index view and counts with its entity tag, single records,
// the refusals for unknown collections and records, and the export.
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"
#include "v2/project_records/records.hpp"
#include "v2/edges/edges.hpp"
#include "v2/item_files/records.hpp"
#include "v2/layout/parts.hpp"
#include "v2/project/store.hpp"
#include "v2/tasks/tasks.hpp"

namespace rez::project {
namespace {

namespace fs = std::filesystem;
using Plane = control_plane::InProcess;

// Joins status and body so one comparison checks both and a failure prints both, as in "404
// {...}".
std::string text_routes_records(const Plane::Answer& a) { return std::to_string(a.status) + " " + a.body; }

// Replaces whatever the file held. The folders are made first because ofstream does not create
// them, and the stream is a temporary, so the file is closed before the function returns and the
// next request can read it. Binary mode keeps line ends as given.
void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// p1 made through the route, plain (REZ_STORE_FORMAT=1) or a folder store.
void make_p1(const Plane& plane, bool plain) {
  // The variable belongs to the whole process, so it is set or cleared just before the request and
  // cleared again right after. The else branch also drops a value inherited from the environment,
  // which would otherwise decide the layout.
  if (plain) rez::env::set_process("REZ_STORE_FORMAT", "1");
  else rez::env::unset_process("REZ_STORE_FORMAT");
  auto a = plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
  rez::env::unset_process("REZ_STORE_FORMAT");
  ASSERT_EQ(a.status, 200) << a.body;
  // rez.json is present only in a folder store, so this proves that the project really got the
  // layout the test is about to exercise.
  ASSERT_EQ(fs::exists(plane.root() / "p1" / "rez.json"), !plain);
}

// Builds one task as JSON from its number: 6 gives id "task_006" and title "T6". The times are
// fixed so whole answers can be compared as text, and "parent" is left out, not written as null,
// when the argument is empty.
json::Value task(int n, std::string kind, std::string status = "todo", std::string parent = "") {
  // Sixteen bytes hold "task_", the ten digits of the largest int and the closing zero.
  char id[16];
  std::snprintf(id, sizeof id, "task_%03d", n);
  json::Object o{{"id", id},          {"title", "T" + std::to_string(n)}, {"status", status},
                 {"origin", "authored"}, {"createdAt", "2026-01-01T00:00:00Z"}, {"kind", kind}};
  o.push_back("updatedAt", "2026-01-01T00:00:00.000001Z");
  if (!parent.empty()) o.push_back("parent", parent);
  return json::Value(std::move(o));
}

// Writes the tasks the way each layout keeps them.
void put_tasks(const Plane& plane, bool plain, const std::vector<json::Value>& tasks) {
  // The plain layout keeps all tasks in one file, so each call replaces the complete list. "next"
  // is the number of tasks, 7 for seven_tasks(), which equals the highest id used because the ids
  // run from 1 without gaps.
  if (plain) {
    json::Array a(tasks.begin(), tasks.end());
    write_text(plane.root() / "p1" / "tasks.json",
               json::write_pretty(json::Value(json::Object{{"tasks", json::Value(std::move(a))},
                                                          {"next", static_cast<unsigned>(tasks.size())},
                                                          {"migrated", json::Value(json::Array{})}})));
    return;
  }
  // The result is nested: h and *h are both tested before ***h reaches through them to the open
  // project.
  auto h = v2_project::open_folder(plane.root(), "p1");
  ASSERT_TRUE(h && *h);
  auto s = v2_tasks::store_of(***h);
  std::vector<v2_tasks::Task> list;
  // Every value is converted before anything is saved, so a task that does not convert ends the
  // helper with the store unchanged.
  for (const auto& v : tasks) {
    auto t = v2_tasks::task_from_value(v);
    ASSERT_TRUE(t) << t.error();
    list.push_back(std::move(*t));
  }
  auto w = v2_tasks::save_all(*s, list, {});
  ASSERT_TRUE(w) << w.error();
  // What every writer of the collections does after its write.
  collections::note_project_write(plane.root(), "p1", "tasks");
}

// Reads the ids in the order of the answer, from objects by their "id" or from array rows by their
// first cell. A missing member gives one entry such as "no records", so a malformed answer can't
// pass for an empty list, which one test expects.
std::vector<std::string> ids_of_routes_records(const json::Value& list, const char* member = "records") {
  std::vector<std::string> out;
  const json::Value* r = list.find(member);
  if (!r || !r->is_array()) return {"no " + std::string(member)};
  for (const auto& e : r->as_array()) {
    if (e.is_array()) out.push_back(e.as_array().front().as_string());
    else out.push_back(e.find("id")->as_string());
  }
  return out;
}

std::vector<json::Value> seven_tasks() {
  std::vector<json::Value> t;
  for (int i = 1; i <= 7; ++i) t.push_back(task(i, i == 3 || i == 4 ? "epic" : "task"));
  return t;
}

// The parameter is true for the plain layout and false for the folder store. Each test builds its
// own plane and project, so nothing carries over between the two runs.
class RecordReads : public ::testing::TestWithParam<bool> {};

TEST_P(RecordReads, TaskPagesIdsIndexViewAndCounts) {
  Plane plane;
  make_p1(plane, GetParam());
  put_tasks(plane, GetParam(), seven_tasks());
  // Counts cover the whole collection, not the page, and list statuses and kinds that have no task
  // with 0. The same text is therefore expected for the two-record page and for the page with no
  // records.
  const std::string counts =
      R"({"status":{"blocked":0,"doing":0,"done":0,"review":0,"todo":7},"kind":{"epic":2,"story":0,"task":5}})";

  // Offset 5 skips task_001 to task_005 and limit 2 takes the last two. The total stays 7 because
  // it is counted before paging.
  auto page = plane.call("GET", "/api/projects/p1/c/tasks?offset=5&limit=2");
  ASSERT_EQ(page.status, 200) << page.body;
  auto v = page.json();
  EXPECT_EQ(ids_of_routes_records(v), (std::vector<std::string>{"task_006", "task_007"}));
  EXPECT_EQ(json::write(*v.find("total")), "7");
  EXPECT_EQ(json::write(*v.find("offset")), "5");
  EXPECT_EQ(v.find("view")->as_string(), "full");
  EXPECT_EQ(json::write(*v.find("counts")), counts);

  // The id list is split at commas: the encoded blank before task_001 is trimmed, the empty entry
  // is skipped and the unknown task_009 is dropped without an error. Records come back in list
  // order, not in the order asked for. Offset 3 is echoed but not applied, or both records would
  // be gone.
  auto picked = plane.call("GET", "/api/projects/p1/c/tasks?ids=task_002,%20task_001,,task_009&offset=3").json();
  EXPECT_EQ(ids_of_routes_records(picked), (std::vector<std::string>{"task_001", "task_002"}));
  EXPECT_EQ(json::write(*picked.find("offset")), "3");

  // A limit of 0 is a real limit, not "no limit": no records come back, but the counts still do.
  auto none = plane.call("GET", "/api/projects/p1/c/tasks?limit=0").json();
  EXPECT_EQ(ids_of_routes_records(none), std::vector<std::string>{});
  EXPECT_EQ(json::write(*none.find("counts")), counts);

  auto index = plane.call("GET", "/api/projects/p1/c/tasks?view=index&limit=4").json();
  EXPECT_EQ(json::write(*index.find("columns")),
            R"(["id","title","updatedAt","status","parent","labels","kind","priority","assignee","estimate",)"
            R"("stepId","blockId","prd","due","qaVerdict","evidenceCount","review"])");
  const auto& rows = index.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(json::write(rows[0]), R"(["task_001","T1","2026-01-01T00:00:00.000001Z","todo"])");
  EXPECT_EQ(json::write(rows[2]), R"(["task_003","T3","2026-01-01T00:00:00.000001Z","todo",null,null,"epic"])");
  // Member order is part of what is checked, so the names are joined in the order the object
  // yields them. "columns" and "rows" stand in place of "records".
  std::string keys;
  for (const auto& [k, x] : index.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "collection view columns rows total offset counts ");

  // Without a list parameter: every task, no counts.
  auto all = plane.call("GET", "/api/projects/p1/c/tasks").json();
  EXPECT_EQ(ids_of_routes_records(all).size(), 7u);
  EXPECT_EQ(all.find("counts"), nullptr);
  // The list's query is decoded before the list is read: a page number that
  // does not read is refused in plain text.
  for (const auto& [query, why] : {std::pair<std::string, std::string>{"limit=x", "invalid digit found in string"},
                                   {"limit=", "cannot parse integer from empty string"},
                                   {"offset=-1", "invalid digit found in string"},
                                   {"ids=a&ids=b", "duplicate field `ids`"}}) {
    // An empty number and a malformed one have different messages, and a minus sign counts as an
    // invalid digit. The body is the bare sentence, not the JSON error object the other refusals
    // use.
    auto r = plane.call("GET", "/api/projects/p1/c/tasks?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + why) << query;
  }
  // %2B decodes to a plus sign, and "+2" reads as 2. Parameter names are case-sensitive, so
  // "Limit" is an unknown name that is ignored, and its "x" is never read as a number.
  EXPECT_EQ(ids_of_routes_records(plane.call("GET", "/api/projects/p1/c/tasks?limit=%2B2&Limit=x").json()).size(), 2u);
}

// Takes a tag from a first read, sends it back in several forms, then changes the tasks and sends
// the old tag once more. The target stays the same throughout because the query is part of what
// the tag stands for.
TEST_P(RecordReads, ListTagAnswersNotModifiedUntilTheTasksChange) {
  Plane plane;
  make_p1(plane, GetParam());
  put_tasks(plane, GetParam(), seven_tasks());
  const std::string target = "/api/projects/p1/c/tasks?view=index";
  auto first = plane.call("GET", target);
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("etag");
  // The W/ prefix marks a weak tag: it vouches for equivalent content, not for identical bytes.
  ASSERT_TRUE(tag.starts_with("W/\"")) << tag;
  EXPECT_EQ(first.header("cache-control"), "no-cache");

  // A matching tag gets an empty 304 that still carries the tag, so the client can go on using it.
  auto again = plane.call_with("GET", target, "", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.header("etag"), tag);
  // Only the tag's own text is the tag.
  for (const std::string& sent : {tag.substr(2), std::string("*"), "\"x\", " + tag}) {
    // The three values are the tag without its leading W/, a star, and a list that contains the
    // tag. The comparison is of the exact header text, so each gets a full 200 with the current
    // tag.
    auto other = plane.call_with("GET", target, "", {{"If-None-Match", sent}});
    EXPECT_EQ(other.status, 200) << sent;
    EXPECT_EQ(other.header("etag"), tag) << sent;
  }
  // Another query is another tag.
  EXPECT_NE(plane.call("GET", "/api/projects/p1/c/tasks").header("etag"), tag);

  auto more = seven_tasks();
  more.push_back(task(8, "task"));
  // The plain layout changes by rewriting its single file with eight tasks. The folder store
  // instead gets one more file behind the store's back, to show that the tag also moves for
  // changes the store did not make itself.
  if (GetParam()) {
    put_tasks(plane, true, more);
  } else {
    // A task file written by someone else (no write through the store).
    write_text(plane.root() / "p1/tasks/task_008.md.tmp",
               "---\nid: task_008\ntitle: T8\nstatus: todo\nkind: task\norigin: authored\n"
               "createdAt: 2026-01-01T00:00:00Z\n---\n");
    // The text is completed under a .tmp name in the same folder and then renamed, so task_008.md
    // appears with its full content and is never seen half written.
    fs::rename(plane.root() / "p1/tasks/task_008.md.tmp", plane.root() / "p1/tasks/task_008.md");
  }
  // Sends the tag from before the change; a 304 here would leave a client with the old list.
  auto after = plane.call_with("GET", target, "", {{"If-None-Match", tag}});
  ASSERT_EQ(after.status, 200) << (GetParam() ? "plain" : "folder store");
  // The folder store takes a file it did not write in once its watcher
  // has revalidated the folder; its tag has moved already.
  if (GetParam()) EXPECT_EQ(json::write(*after.json().find("total")), "8");
}

// Compares refusals as whole texts, status included, and then reads one stored task and the empty
// built-in collections. No collection is declared here, which is why the first two sentences say
// "(none)".
TEST_P(RecordReads, UnknownCollectionsAndRecordsAnswerTheirSentences) {
  Plane plane;
  make_p1(plane, GetParam());
  put_tasks(plane, GetParam(), seven_tasks());
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api/projects/p1/c/risks",
       "404 {\"error\":\"no collection 'risks' \u2014 this build serves: technology, tasks, scope, prd, outline_edges, "
       "brainstorm; this project declares: (none). Declare one with PUT/PATCH /api/projects/:id/collections\"}"},
      {"/api/projects/p1/c/Tasks/task_001",
       "404 {\"error\":\"no collection 'Tasks' \u2014 this build serves: technology, tasks, scope, prd, outline_edges, "
       "brainstorm; this project declares: (none). Declare one with PUT/PATCH /api/projects/:id/collections\"}"},
      {"/api/projects/p1/c/tasks/task_999", R"(404 {"error":"no record 'task_999' in tasks"})"},
      {"/api/projects/p1/c/prd/task_001", R"(404 {"error":"no record 'task_001' in prd"})"},
      {"/api/projects/p1/c/scope/scope_001", R"(404 {"error":"no record 'scope_001' in scope"})"},
      {"/api/projects/p1/c/technology/tech_001", R"(404 {"error":"no record 'tech_001' in technology"})"},
      {"/api/projects/p1/c/brainstorm/bq_001", R"(404 {"error":"no record 'bq_001' in brainstorm"})"},
      {"/api/projects/p1/c/outline_edges/edge_001", R"(404 {"error":"no record 'edge_001' in outline_edges"})"},
      {"/api/projects/nope/c/tasks", R"(404 {"error":"no such project: nope"})"},
  };
  // Collection names are case-sensitive, so "Tasks" is unknown even though task_001 exists in
  // "tasks". The collection is settled before the record: an unknown one is named in the refusal,
  // and a known one answers with the missing record's id.
  for (const auto& c : cases) EXPECT_EQ(text_routes_records(plane.call("GET", c.target)), c.want) << c.target;

  auto one = plane.call("GET", "/api/projects/p1/c/tasks/task_002");
  ASSERT_EQ(one.status, 200) << one.body;
  auto rec = one.json();
  ASSERT_EQ(rec.as_object().size(), 1u);
  // The record view spells out every field, with null or an empty list where the task has none,
  // unlike the shortened index rows. The kind appears both on the record and inside "fields".
  EXPECT_EQ(json::write(*rec.find("record")),
            R"({"id":"task_002","kind":"task","title":"T2","body":null,"fields":{"status":"todo","priority":null,)"
            R"("stepId":null,"blockId":null,"prd":null,"assignee":null,"labels":[],"due":null,"checklist":[],)"
            R"("qaVerdict":null,"qaNote":null,"review":null,"evidence":[],"parent":null,"kind":"task",)"
            R"("estimate":null,"links":[]},"origin":"authored","createdAt":"2026-01-01T00:00:00Z",)"
            R"("updatedAt":"2026-01-01T00:00:00.000001Z"})");
  // Built-in collections with nothing stored list as empty.
  for (std::string col : {"scope", "prd", "technology", "brainstorm", "outline_edges"})
    EXPECT_EQ(text_routes_records(plane.call("GET", "/api/projects/p1/c/" + col)),
              "200 {\"collection\":\"" + col + "\",\"records\":[]}");
}

// Declares a collection on the project, places one record in it directly on disk, and expects the
// same list, record and export answers from both layouts.
TEST_P(RecordReads, DeclaredCollectionsReadTheirRecordsAndExport) {
  Plane plane;
  make_p1(plane, GetParam());
  {
    // The declaration has to be saved before the reads: without it "risks" is an unknown
    // collection and answers 404. The project is loaded, extended and saved as a whole, so its
    // other settings are kept.
    auto p = get(plane.root(), "p1");
    ASSERT_TRUE(p) << p.error().message;
    CollectionSpec risks;
    risks.id = "risks";
    risks.label = "Risks";
    risks.item = "risk";
    risks.order = CollectionOrder::Created;
    p->collections.push_back(risks);
    ASSERT_TRUE(save(plane.root(), *p));
  }
  if (!GetParam()) {
    // The folder store keeps one file per record.
    write_text(plane.root() / "p1" / "records" / "risks" / "risks_001.md",
               "---\nid: risks_001\nkind: risks\ntitle: Vendor lock-in\nfields:\n  level: high\n"
               "origin: authored\ncreatedAt: 2026-01-01T00:00:00Z\nupdatedAt: 2026-01-01T00:00:00.000001Z\n---\n");
  } else {
    // The plain layout holds all records of a collection in one file. The record stored here has
    // no "kind"; the view expected below does, with the collection's id as its value.
    write_text(plane.root() / "p1" / "records" / "risks.json",
               R"({"next":1,"records":[{"id":"risks_001","title":"Vendor lock-in","fields":{"level":"high"},)"
               R"("origin":"authored","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00.000001Z"}],)"
               R"("tombstones":[]})");
  }
  // The one expected view for both layouts, used for the list entry and again for the single
  // record.
  const std::string envelope =
      R"({"id":"risks_001","kind":"risks","title":"Vendor lock-in","fields":{"level":"high"},"origin":"authored",)"
      R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00.000001Z"})";
  EXPECT_EQ(text_routes_records(plane.call("GET", "/api/projects/p1/c/risks")),
            R"(200 {"collection":"risks","records":[)" + envelope + "]}");
  EXPECT_EQ(text_routes_records(plane.call("GET", "/api/projects/p1/c/risks/risks_001")), R"(200 {"record":)" + envelope + "}");
  EXPECT_EQ(text_routes_records(plane.call("GET", "/api/projects/p1/c/risks/risks_999")),
            R"(404 {"error":"no record 'risks_999' in risks"})");
  // A record is looked up only in the collection named in the path, so an id that exists in
  // "risks" is not found through "tasks".
  EXPECT_EQ(text_routes_records(plane.call("GET", "/api/projects/p1/c/tasks/risks_001")),
            R"(404 {"error":"no record 'risks_001' in tasks"})");

  auto ex = plane.call("GET", "/api/projects/p1/c/risks/export");
  ASSERT_EQ(ex.status, 200) << ex.body;
  // The parsed answer is kept in a named value because f refers into it; with a temporary, f would
  // dangle after its own line.
  const json::Value whole = ex.json();
  const json::Value& f = *whole.find("fragment");
  std::string keys;
  for (const auto& [k, x] : f.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "format collection exportedAt records ");
  EXPECT_EQ(json::write(*f.find("format")), "1");
  EXPECT_EQ(f.find("records")->as_array().size(), 1u);
  // A collection with no records still exports, with an empty list. The whole chain stays in one
  // statement because the pointers lead into a temporary that lives only until its end.
  EXPECT_EQ(json::write(*plane.call("GET", "/api/projects/p1/c/scope/export").json().find("fragment")->find("records")),
            "[]");

  if (GetParam()) {
    // A plain records file that does not parse is an error naming it, and stays.
    const fs::path file = plane.root() / "p1" / "records" / "risks.json";
    // The cut-off text must answer 400 and not an empty list, so that damaged data is not mistaken
    // for no data. The file is read back afterwards to show that the request left it as it was.
    write_text(file, "{\"records\":[");
    auto bad = plane.call("GET", "/api/projects/p1/c/risks");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("risks.json does not parse ("), std::string::npos) << bad.body;
    EXPECT_NE(bad.body.find("it is not overwritten"), std::string::npos) << bad.body;
    EXPECT_EQ(testing::read_file(file), "{\"records\":[");
  }
}

// Records of every built-in collection, stored the way each layout keeps
// them, read back through the list and record routes.
void put_builtins(const Plane& plane, bool plain) {
  // The caller must have made p1 and stored its tasks first, because the edge below joins task_002
  // to task_001. The same section, card and question values feed both layouts, so one set of
  // expected views serves both.
  const fs::path dir = plane.root() / "p1";
  std::vector<item_file::PrdSection> sections;
  int n = 0;
  // These levels produce the section numbers the list test expects: 1, 2, 2, 1, 2 become 1, 1.1,
  // 1.2, 2 and 2.1.
  for (int level : {1, 2, 2, 1, 2}) {
    char id[16];
    std::snprintf(id, sizeof id, "prd_%03d", ++n);
    sections.push_back(item_file::PrdSection{.id = id, .title = "S" + std::to_string(n),
                                             .level = static_cast<std::uint8_t>(level), .status = "draft",
                                             .created_at = "C"});
  }
  const item_file::ScopeCard card{.id = "scope_001", .title = "Users", .facet = "other", .status = "raw",
                                  .created_at = "C"};
  const item_file::BrainstormQuestion question{.id = "bq_001", .title = "Who?", .round = "users-workflows",
                                               .status = "open", .created_at = "C"};
  if (plain) {
    json::Array secs;
    for (const auto& s : sections) secs.push_back(json::to_value(s));
    // "next" is 5 because the five sections use prd_001 to prd_005; the files below say 1 for
    // their single entry.
    write_text(dir / "prd.json", json::write(json::Value(json::Object{{"sections", json::Value(secs)}, {"next", 5}})));
    write_text(dir / "scope.json", json::write(json::Value(json::Object{
                                       {"cards", json::Value(json::Array{json::to_value(card)})}, {"next", 1}})));
    write_text(dir / "brainstorm.json", json::write(json::Value(json::Object{
                                            {"questions", json::Value(json::Array{json::to_value(question)})},
                                            {"next", 1}})));
    write_text(dir / "outline_edges.json",
               R"({"edges":[{"id":"edge_001","from":"task_002","to":"task_001","type":"depends_on","depType":"SF",)"
               R"("createdAt":"C"}],"next":1,"layout":{}})");
  } else {
    auto h = v2_project::open_folder(plane.root(), "p1");
    ASSERT_TRUE(h && *h);
    // The element type of the vector is all that tells save_part which part is being written, so
    // the one-item lists are spelled out as typed vectors.
    ASSERT_TRUE(v2_project::save_part(***h, sections));
    ASSERT_TRUE(v2_project::save_part(***h, std::vector<item_file::ScopeCard>{card}));
    ASSERT_TRUE(v2_project::save_part(***h, std::vector<item_file::BrainstormQuestion>{question}));
    // No id is passed, so the test that reads the edge back takes its id from the answer instead
    // of expecting a fixed one.
    auto e = edges::put_edge(***h, "task_002", "task_001", std::nullopt, "SF", 0, false);
    ASSERT_TRUE(e) << e.error();
  }
  // Technology choices are kept on the project itself in both layouts. The project is loaded only
  // after the writes above, so the save starts from the state they left.
  auto p = get(plane.root(), "p1");
  ASSERT_TRUE(p);
  p->technology.push_back(TechChoice{.id = "tech_001", .layer = "hosting", .choice = "Cloudflare Workers"});
  ASSERT_TRUE(save(plane.root(), *p));
}

// Reads each built-in collection through its route and compares the complete views. Only times,
// the edge's id and the MDX mark may differ between the layouts.
TEST_P(RecordReads, BuiltinCollectionsListAndReadTheirViews) {
  Plane plane;
  make_p1(plane, GetParam());
  put_tasks(plane, GetParam(), seven_tasks());
  put_builtins(plane, GetParam());
  // Returns a copy, because r points into v, which ends with the call. If "records" is missing, a
  // null value comes back in its place.
  auto records = [&](const std::string& col) {
    auto a = plane.call("GET", "/api/projects/p1/c/" + col);
    EXPECT_EQ(a.status, 200) << a.body;
    json::Value v = a.json();
    const json::Value* r = v.find("records");
    return r ? *r : json::Value();
  };
  // Works on its own copy and replaces only members that are present. createdAt is replaced for
  // edges alone, since the other items were stored with "C" and must come back with it.
  auto strip = [](json::Value v) {  // the folder store stamps its own times
    if (json::Object* o = v.get_object()) {
      if (o->contains("updatedAt")) o->set("updatedAt", "U");
      if (o->contains("createdAt") && o->find("kind")->as_string() == "outline-edge") o->set("createdAt", "C");
    }
    return json::write(v);
  };
  // The folder store keeps new documents as MDX files, which their views mark.
  const std::string mdx = GetParam() ? "" : R"(,"format":"mdx")";
  auto scope = records("scope");
  ASSERT_EQ(scope.as_array().size(), 1u);
  EXPECT_EQ(strip(scope.as_array()[0]),
            R"({"id":"scope_001","kind":"scope-card","title":"Users","fields":{"body":null,"facet":"other",)"
            R"("status":"raw"},"origin":"authored","createdAt":"C","updatedAt":"U")" + mdx + "}");
  auto prd = records("prd");
  std::string numbers;
  for (const auto& s : prd.as_array()) numbers += s.find("index")->as_string() + " ";
  EXPECT_EQ(numbers, "1 1.1 1.2 2 2.1 ");
  // Section numbers follow from the levels of the sections before them, and a single read gives
  // the same number as the list. prd_003 is the second level 2 section under the first level 1
  // section, hence 1.2.
  auto third = plane.call("GET", "/api/projects/p1/c/prd/prd_003").json();
  EXPECT_EQ(strip(*third.find("record")),
            R"({"id":"prd_003","kind":"prd-section","title":"S3","index":"1.2","fields":{"body":null,"level":2,)"
            R"("status":"draft","acceptance":[]},"origin":"authored","createdAt":"C","updatedAt":"U")" + mdx + "}");
  auto bq = records("brainstorm");
  ASSERT_EQ(bq.as_array().size(), 1u);
  EXPECT_EQ(strip(bq.as_array()[0]),
            R"({"id":"bq_001","kind":"brainstorm-question","title":"Who?","fields":{"round":"users-workflows",)"
            R"("body":null,"status":"open","deferReason":null,"bankId":null,"migratedTo":null},"origin":"authored",)"
            R"("createdAt":"C","updatedAt":"U")" + mdx + "}");
  auto tech = records("technology");
  ASSERT_EQ(tech.as_array().size(), 1u);
  // The choice becomes the title, and the unset status reads as "proposed". The view is compared
  // without strip, so that the null updatedAt is checked as well, and it has no MDX mark in either
  // layout.
  EXPECT_EQ(json::write(tech.as_array()[0]),
            R"({"id":"tech_001","kind":"tech-choice","title":"Cloudflare Workers","fields":{"layer":"hosting",)"
            R"("why":null,"rejected":[],"status":"proposed"},"origin":"authored","updatedAt":null})");
  auto edges = records("outline_edges");
  ASSERT_EQ(edges.as_array().size(), 1u);
  json::Value edge = edges.as_array()[0];
  // The real id is kept for the record request below, then replaced in the copy so that one
  // expected text fits both layouts.
  const std::string edge_id = edge.find("id")->as_string();
  edge.as_object().set("id", "E");
  // The title is built from the two ends of the edge. The plain file stored no lag, yet the view
  // gives 0, the same as the folder store, where 0 was passed.
  EXPECT_EQ(strip(edge),
            "{\"id\":\"E\",\"kind\":\"outline-edge\",\"title\":\"task_002 \u2192 task_001\",\"fields\":{\"from\":\"task_002\","
            R"("to":"task_001","type":"depends_on","depType":"SF","lag":0},"origin":"authored","createdAt":"C",)"
            R"("updatedAt":"U"})");
  EXPECT_EQ(plane.call("GET", "/api/projects/p1/c/outline_edges/" + edge_id).status, 200) << edge_id;
  // List parameters are the task list's own.
  auto scope_page = plane.call("GET", "/api/projects/p1/c/scope?limit=0&view=index").json();
  EXPECT_EQ(scope_page.find("records")->as_array().size(), 1u);
  EXPECT_EQ(scope_page.find("total"), nullptr);
  if (GetParam()) {
    // A tasks.json that does not parse lists as empty and is left as it is.
    write_text(plane.root() / "p1/tasks.json", "{\"tasks\":[{");
    // Unlike the damaged file of a declared collection, which answers 400, this one answers 200
    // with no records. Reading the file back shows that the empty list was not written over it.
    EXPECT_EQ(text_routes_records(plane.call("GET", "/api/projects/p1/c/tasks")), R"(200 {"collection":"tasks","records":[]})");
    EXPECT_EQ(testing::read_file(plane.root() / "p1/tasks.json"), "{\"tasks\":[{");
  }
}

// Runs every RecordReads test once per layout. The returned word ends the test's name, so a
// failure shows its layout; such names may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, RecordReads, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "plain" : "folder_store"; });

}  // namespace
}  // namespace rez::project
