// The record writes of declared collections through the real control plane
// in this process, plain (records/<c>.json) and in the folder store
// (records/<c>/<id>.mdx): what a create stores and answers, the value
// checks and the human gate, patches against baseUpdatedAt, moves, deletes
// and the import of an export fragment; every refusal leaves the stored
// bytes as they were.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/env/env.hpp"
#include "service/bus/bus.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/project/record_test_json.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"

namespace rez::project {
namespace {

namespace fs = std::filesystem;
using Plane = control_plane::InProcess;

using testing_json::at;
using testing_json::text;

// Sets name and type and leaves the rest at the defaults of FieldSpec; the callers add required,
// default or gate afterwards.
FieldSpec field(std::string name, FieldType type) {
  FieldSpec f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

FieldSpec enum_field(std::string name, std::vector<std::string> values) {
  FieldSpec f = field(std::move(name), FieldType::Enum);
  f.values = std::move(values);
  return f;
}

// The second argument is the id of the collection whose records the value must name, be it a
// builtin such as tasks or a declared one such as bugs.
FieldSpec ref_field(std::string name, std::string ref) {
  FieldSpec f = field(std::move(name), FieldType::Ref);
  f.ref = std::move(ref);
  return f;
}

// bugs: manual order, a required area, a severity with a default, a status
// whose wontfix only the person sets unless decidedBy is filled, a body,
// steps, references to a task and to another bug, a date and tags.
// risks: ordered by creation, one enum field, no body.
std::vector<CollectionSpec> declarations() {
  CollectionSpec bugs;
  bugs.id = "bugs";
  bugs.label = "Bugs";
  bugs.item = "bug";
  bugs.status = "status";
  // Naming body here makes it the record's text: the folder store writes it below the head of the
  // .mdx file, and requests may send it at the top level.
  bugs.body_fields = {"body"};
  FieldSpec area = field("area", FieldType::String);
  // Required holds in both directions: a create without area is refused, and so is a patch that
  // sets it to null.
  area.required = true;
  FieldSpec severity = enum_field("severity", {"minor", "major"});
  // A create that gives no severity stores "minor". status has no default and is stored as null
  // instead.
  severity.default_value = json::Value("minor");
  FieldSpec status = enum_field("status", {"open", "accepted", "fixed", "wontfix"});
  status.human_only = std::vector<std::string>{"wontfix"};
  // The gate on wontfix gives way when decidedBy holds more than blanks, whoever is calling.
  status.human_unless_set = "decidedBy";
  // The order of this list shows outside: records answer their fields in it, and the refusal
  // sentences list the accepted names in it. Reordering it breaks the expected texts below.
  bugs.fields = {area,
                 severity,
                 status,
                 field("decidedBy", FieldType::String),
                 field("body", FieldType::Markdown),
                 field("steps", FieldType::Checklist),
                 ref_field("task", "tasks"),
                 ref_field("dupOf", "bugs"),
                 field("due", FieldType::Date),
                 field("tags", FieldType::List)};
  CollectionSpec risks;
  risks.id = "risks";
  risks.label = "Risks";
  risks.item = "risk";
  risks.order = CollectionOrder::Created;
  risks.fields = {enum_field("level", {"low", "high"})};
  return {bugs, risks};
}

// Every test runs once per store layout, true for plain and false for the folder store. The layout
// is chosen before the plane is made, and the declarations are then written straight into the
// project, without the collection routes.
class DeclaredWrites : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The variable is unset, not just left alone, so a value from the surrounding environment
    // can't turn the folder store run into a second plain one.
    if (plain())
      rez::env::set_process("REZ_STORE_FORMAT", "1");
    else
      rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::set_process("REZ_STORE_IDS", "counter");
    plane = std::make_unique<Plane>();
    auto made = call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
    // The project is loaded, given its collections and saved back, so everything else the create
    // route stored stays as it was.
    auto p = get(plane->root(), "p1");
    ASSERT_TRUE(p) << p.error().message;
    p->collections = declarations();
    ASSERT_TRUE(save(plane->root(), *p));
  }
  void TearDown() override {
    // Stops the plane while its settings are still in the environment.
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::unset_process("REZ_STORE_IDS");
  }
  bool plain() const { return GetParam(); }
  fs::path dir() const { return plane->root() / "p1"; }
  Plane::Answer call(std::string method, std::string target, std::string body = {}) const {
    return plane->call(std::move(method), std::move(target), std::move(body));
  }
  Plane::Answer call_ui(std::string method, std::string target, std::string body) const {
    return plane->call_with(std::move(method), std::move(target), std::move(body), {{"x-rez-client", "ui"}});
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed create is
  // reported, and the test carries on with what the answer held.
  json::Value make(const std::string& col, const std::string& body) const {
    auto a = call("POST", "/api/projects/p1/c/" + col, body);
    EXPECT_EQ(a.status, 200u) << a.body;
    return at(a.json(), {"record"});
  }
  // Every stored byte of the project's declared records.
  std::string stored_bytes() const {
    // Comparing this text before and after a request shows whether anything under records/
    // changed. The set sorts the paths, so the order of the directory walk doesn't matter, and
    // each path stands before its bytes, so a renamed or added file counts as a change too.
    std::string out;
    std::set<fs::path> files;
    std::error_code ec;
    // The error code keeps a missing records folder from throwing; the result is then an empty
    // string.
    for (fs::recursive_directory_iterator it(dir() / "records", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) files.insert(it->path());
    for (const auto& f : files) out += f.string() + "\n" + testing::read_file(f);
    return out;
  }
  // Gives the args of one tool's entries, in log order. A log that can't be read gives an empty
  // list, so a test that expects an empty list should also check some tool that has entries.
  std::vector<std::string> entries(std::string_view tool) const {
    std::vector<std::string> out;
    auto all = changelog::read_all(plane->root(), "p1");
    if (all)
      for (auto& e : *all)
        if (text(at(e, {"tool"})) == tool) out.push_back(json::write(at(e, {"args"})));
    return out;
  }
  std::unique_ptr<Plane> plane;
};

TEST_P(DeclaredWrites, CreateStoresEveryDeclaredFieldAndJournalsIt) {
  // The title has blanks around it, the text comes in at the top level, and the first step leaves
  // out done. The answer shows the title trimmed, the text under fields.body and done as false.
  const json::Value r = make("bugs",
                             R"({"title":"  Crash on save  ","body":"It crashes.","fields":{"area":"editor",)"
                             R"("steps":[{"text":"open"},{"text":"save","done":true}],"tags":[]}})");
  EXPECT_EQ(text(at(r, {"id"})), "bugs_001");
  EXPECT_EQ(text(at(r, {"kind"})), "bugs");
  EXPECT_EQ(text(at(r, {"title"})), "Crash on save");
  // Declaration order; the default where nothing was given, else null.
  EXPECT_EQ(json::write(at(r, {"fields"})),
            R"({"area":"editor","severity":"minor","status":null,"decidedBy":null,"body":"It crashes.",)"
            R"("steps":[{"id":"ck_001","text":"open","done":false},{"id":"ck_002","text":"save","done":true}],)"
            R"("task":null,"dupOf":null,"due":null,"tags":[]})");
  // A create is journaled by collection and id only; the values are not in the entry.
  EXPECT_EQ(entries("record_create"), std::vector<std::string>{R"({"collection":"bugs","id":"bugs_001"})"});
  // What is stored reads back the same, the body included.
  auto got = call("GET", "/api/projects/p1/c/bugs/bugs_001");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value back = got.json();
  // The create's answer is compared with a fresh read, so a value that was answered but not stored
  // would show.
  for (std::string_view k : {"area", "severity", "body", "steps", "tags"})
    EXPECT_EQ(json::write(at(back, {"record", "fields", k})), json::write(at(r, {"fields", k}))) << k;
  if (plain()) {
    auto doc = json::parse(testing::read_file(dir() / "records" / "bugs.json"));
    ASSERT_TRUE(doc);
    // The counter holds the last number given: 1 after bugs_001.
    EXPECT_EQ(at(*doc, {"next"}), json::Value(1u));
  } else {
    const fs::path file = dir() / "records" / "bugs" / "bugs_001.mdx";
    ASSERT_TRUE(fs::exists(file));
    // The line break in the search text means the body has to start on a line of its own.
    EXPECT_NE(testing::read_file(file).find("\nIt crashes."), std::string::npos) << testing::read_file(file);
  }
  // A reference to a record that exists passes.
  auto task = call("POST", "/api/projects/p1/c/tasks", R"({"title":"Fix it"})");
  // Task ids start with the singular: the record is task_001 in the collection tasks, and the next
  // body refers to it by that id.
  ASSERT_EQ(task.status, 200u) << task.body;
  const json::Value r2 = make("bugs", R"({"title":"Again","fields":{"area":"x","task":"task_001","dupOf":"bugs_001",)"
                                      R"("due":"2025-13-45T10:00"}})");
  // The due value "2025-13-45T10:00" is accepted, as the date check looks at the shape only: four,
  // two and two digits, with a time allowed after them. "2025-1-1" fails that shape and is refused
  // in the next test but one.
  EXPECT_EQ(text(at(r2, {"id"})), "bugs_002");
  EXPECT_EQ(text(at(r2, {"fields", "dupOf"})), "bugs_001");
}

// A batch checks its references against the records stored before it: a
// stored one passes, a missing one and one the same batch makes are refused,
// each in its place, and the rest are written.
TEST_P(DeclaredWrites, ABatchChecksItsReferencesAgainstWhatIsStored) {
  // Stored before the batch, so bugs_001 is a valid target and the first record the batch makes
  // becomes bugs_002.
  make("bugs", R"({"title":"One","fields":{"area":"a"}})");
  // Builds the record as a value, since create_many is called directly and not through a route.
  const auto dup_bug = [](std::string title, std::string dup) {
    return json::Object{{"title", std::move(title)}, {"fields", json::Object{{"area", "a"}, {"dupOf", std::move(dup)}}}};
  };
  // "Three" names bugs_002, the id "Two" receives in this same call. It is refused even so,
  // because references are looked up among the records stored before the batch.
  const auto made = collections::create_many(
      plane->root(), "p1", "bugs",
      {dup_bug("Two", "bugs_001"), dup_bug("Lost", "bugs_999"), dup_bug("Three", "bugs_002"), dup_bug("Four", "bugs_001")});
  // One result comes back per record, in the order given. The size is checked first because the
  // lines below index into the list.
  ASSERT_EQ(made.size(), 4u);
  ASSERT_TRUE(made[0]) << made[0].error().text;
  EXPECT_EQ(text(at(*made[0], {"id"})), "bugs_002");
  ASSERT_FALSE(made[1]);
  EXPECT_EQ(made[1].error().text,
            "bugs.dupOf names 'bugs_999', which is not a record of bugs — list GET /api/projects/:id/c/bugs for the ids "
            "that exist");
  ASSERT_FALSE(made[2]);
  EXPECT_NE(made[2].error().text.find("names 'bugs_002', which is not a record of bugs"), std::string::npos);
  // The fourth record follows two refused ones: a refusal doesn't stop the batch.
  ASSERT_TRUE(made[3]) << made[3].error().text;
  EXPECT_EQ(text(at(*made[3], {"fields", "dupOf"})), "bugs_001");
}

TEST_P(DeclaredWrites, RefusedWritesAnswerTheirSentenceAndWriteNothing) {
  make("bugs", R"({"title":"One","fields":{"area":"a"}})");
  // One bug is stored first, so the cases have a record to patch and there are bytes that a wrong
  // write would change.
  const std::string before = stored_bytes();
  // An empty want means only the status is checked. The path is what follows /c/, so one table
  // covers creates, patches, moves and deletes.
  struct Case {
    std::string method, path, body;
    unsigned status;
    std::string want;
  } cases[] = {
      {"POST", "bugs", R"({"title":"   ","fields":{"area":"a"}})", 400, "title is required — the bug in one line"},
      {"POST", "bugs", R"({"title":"x"})", 400, "collection 'bugs' requires: area"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","colour":"red"}})", 400,
       "unknown field 'colour' on collection 'bugs' — accepted: area, severity, status, decidedBy, body, steps, task, "
       "dupOf, due, tags"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","severity":"huge"}})", 400,
       "bugs.severity 'huge' must be one of: minor, major"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","severity":2}})", 400,
       "bugs.severity must be one of: minor, major — got 2"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":7}})", 400, "bugs.area must be a string — got 7"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","due":"2025-1-1"}})", 400,
       "bugs.due must be a date string, YYYY-MM-DD (a time may follow) — got \"2025-1-1\""},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","tags":["a",1]}})", 400,
       "bugs.tags must be an array of strings — got [\"a\",1]"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","steps":[{"done":true}]}})", 400,
       "bugs.steps item 0 needs `text` — items are {id?, text, done?}"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","steps":[{"text":"t","done":"yes"}]}})", 400,
       "bugs.steps item 0: `done` must be true or false, got \"yes\""},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","task":"task_404"}})", 400,
       "bugs.task names 'task_404', which is not a record of tasks — list GET /api/projects/:id/c/tasks for the ids "
       "that exist"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","dupOf":"bugs_999"}})", 400,
       "bugs.dupOf names 'bugs_999', which is not a record of bugs — list GET /api/projects/:id/c/bugs for the ids "
       "that exist"},
      {"POST", "bugs", R"({"title":"x","fields":{"area":"a","status":"wontfix"}})", 403,
       "setting bugs.status to 'wontfix' is a human act (the 017 boundary) — record it as open or accepted or fixed and "
       "ask the human to decide it in the Bugs tab — or fill `decidedBy` with who decided it, and it binds from any "
       "seat"},
      {"POST", "risks", R"({"title":"x","body":"text"})", 400,
       "collection 'risks' has no text field called `body` — put the text in one of its fields: level"},
      {"POST", "plan_links", R"({"title":"x"})", 404, ""},
      {"PATCH", "bugs/bugs_001", R"({"baseUpdatedAt":"x"})", 400,
       "nothing recognisable to change — accepted: title, fields.{area, severity, status, decidedBy, body, steps, task, "
       "dupOf, due, tags} (body is also taken at the top level when the collection declares a text field called body, "
       "and baseUpdatedAt guards against concurrent edits)"},
      {"PATCH", "bugs/bugs_001", R"({"fields":5})", 400, "fields must be an object, got 5"},
      {"PATCH", "bugs/bugs_001", R"({"title":"   "})", 400, "title must be a non-empty string, got \"   \""},
      {"PATCH", "bugs/bugs_001", R"({"fields":{"area":null}})", 400,
       "bugs.area is required and cannot be cleared — it takes a string"},
      {"PATCH", "bugs/bugs_001", R"({"fields":{"status":"wontfix"}})", 403, ""},
      {"PATCH", "bugs/bugs_009", R"({"title":"y"})", 404, "no record 'bugs_009' in bugs"},
      {"DELETE", "bugs/bugs_009", "", 404, "no record 'bugs_009' in bugs"},
      {"POST", "risks/risks_001/move", R"({"to":0})", 400,
       "collection 'risks' is ordered by creation — there is no position to move to; declare `order: \"manual\"` on "
       "the collection to reorder it"},
      {"POST", "bugs/bugs_009/move", R"({"to":0})", 404, "no record 'bugs_009' in bugs"},
  };
  // The cases share one project, which works because none of them may store anything. The move of
  // risks_001 answers 400 though no such record exists: the collection's order is checked before
  // the record is looked up.
  for (const auto& c : cases) {
    auto a = call(c.method, "/api/projects/p1/c/" + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.body;
    }
    // Checked after each case, so a stray write is reported next to the request that made it.
    EXPECT_EQ(stored_bytes(), before) << c.method << " " << c.path << " " << c.body;
  }
  // A plan link is never deleted by itself, whether or not the project
  // exists; another collection of a missing project is that project's 404.
  const std::string plan_link =
      "a plan link is not deleted by itself: the project made from the plan still names it (meta.plan); delete or "
      "archive that project instead";
  // The ghost rows fix the order of the checks: for plan_links the refusal comes before the
  // project is looked up, for bugs the missing project is found first.
  struct Delete {
    std::string project, collection;
    unsigned status;
    std::string want;
  } deletes[] = {
      {"p1", "plan_links", 400, plan_link},
      {"ghost", "plan_links", 400, plan_link},
      {"ghost", "bugs", 404, "no such project: ghost"},
  };
  for (const auto& d : deletes) {
    auto a = call("DELETE", "/api/projects/" + d.project + "/c/" + d.collection + "/x");
    EXPECT_EQ(a.status, d.status) << d.project << " " << d.collection << ": " << a.body;
    // The sentence may come as an error member of a JSON object or as the plain body, and either
    // is compared. The parsed value needs a name because e points into it.
    const json::Value j = a.json();
    const json::Value* e = j.is_object() ? j.find("error") : nullptr;
    EXPECT_EQ(e && e->is_string() ? e->as_string() : a.body, d.want) << d.project << " " << d.collection;
    EXPECT_EQ(stored_bytes(), before) << d.project << " " << d.collection;
  }
  // The only create entry is the one for "One" at the top, so refused requests leave no trace in
  // the journal either.
  EXPECT_EQ(entries("record_create").size(), 1u);
  EXPECT_TRUE(entries("record_patch").empty());
}

TEST_P(DeclaredWrites, TheHumanGateOpensForThePersonOrWhoDecided) {
  make("bugs", R"({"title":"One","fields":{"area":"a"}})");
  // The person at the window sets it.
  auto ui = call_ui("PATCH", "/api/projects/p1/c/bugs/bugs_001", R"({"fields":{"status":"wontfix"}})");
  ASSERT_EQ(ui.status, 200u) << ui.body;
  // decidedBy is still null on this record, so it was the ui header that let the value through.
  EXPECT_EQ(text(at(ui.json(), {"record", "fields", "status"})), "wontfix");
  // Another caller, once the record names who decided (in the same write).
  make("bugs", R"({"title":"Two","fields":{"area":"a"}})");
  // Two blanks do not count as a name, so the gate stays shut.
  auto agent = call("PATCH", "/api/projects/p1/c/bugs/bugs_002",
                    R"({"fields":{"status":"wontfix","decidedBy":"  "}})");
  EXPECT_EQ(agent.status, 403u) << agent.body;
  // The refused patch stored nothing, so the name comes from this request alone: the gate is
  // judged on the record as it would be after the write.
  agent = call("PATCH", "/api/projects/p1/c/bugs/bugs_002", R"({"fields":{"decidedBy":"Ana","status":"wontfix"}})");
  EXPECT_EQ(agent.status, 200u) << agent.body;
  // A preset approval is open to every seat.
  auto p = get(plane->root(), "p1");
  ASSERT_TRUE(p);
  // This declaration closes approved to agents and names no field that could open it. By the rule
  // for wontfix the create below would get 403, so its 200 shows the exception for the preset.
  CollectionSpec charter;
  charter.id = "charter";
  charter.label = "Charter";
  charter.item = "charter";
  charter.status = "status";
  FieldSpec st = enum_field("status", {"draft", "approved"});
  st.human_only = std::vector<std::string>{"approved"};
  charter.fields = {st};
  p->collections.push_back(charter);
  ASSERT_TRUE(save(plane->root(), *p));
  auto c = call("POST", "/api/projects/p1/c/charter", R"({"title":"C","fields":{"status":"approved"}})");
  EXPECT_EQ(c.status, 200u) << c.body;
}

TEST_P(DeclaredWrites, PatchMergesChecksBaseAndJournalsDecisions) {
  // The two steps are stored as ck_001 for x and ck_002 for y, which the patch below builds on.
  const json::Value r = make("bugs", R"({"title":"One","fields":{"area":"a","steps":[{"text":"x"},{"text":"y"}]}})");
  const std::string u = text(at(r, {"updatedAt"}));
  // The position is taken before the patch, so the notices read later start after the create.
  const auto cursor = bus::head();
  auto a = call("PATCH", "/api/projects/p1/c/bugs/bugs_001",
                R"({"title":" Renamed ","body":"new text","baseUpdatedAt":")" + u +
                    R"(","fields":{"steps":[{"text":"y"},{"text":"z"}],"status":"accepted"}})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // Kept under a name because rec is a reference into it.
  const json::Value whole = a.json();
  const json::Value& rec = at(whole, {"record"});
  EXPECT_EQ(text(at(rec, {"title"})), "Renamed");
  EXPECT_EQ(text(at(rec, {"fields", "body"})), "new text");
  EXPECT_EQ(text(at(rec, {"fields", "area"})), "a");  // kept
  // A sent-back text keeps its id; a new one takes the next free.
  EXPECT_EQ(json::write(at(rec, {"fields", "steps"})),
            R"([{"id":"ck_002","text":"y","done":false},{"id":"ck_004","text":"z","done":false}])");
  // The time must change with every accepted patch, or the stale base further down would still
  // match.
  EXPECT_NE(text(at(rec, {"updatedAt"})), u);
  // The entry carries the status because the patch set the collection's status field. The actor is
  // "unknown" as the request has no client header.
  EXPECT_EQ(entries("record_patch"),
            std::vector<std::string>{R"({"collection":"bugs","id":"bugs_001","status":"accepted","decidedByActor":"unknown"})"});
  // Its notice names the collection, the record and what the request changes.
  bool noticed = false;
  // The call may answer with something other than a list; noticed then stays false and the test
  // fails instead of passing without a check.
  auto since = bus::events_since(cursor, 1000);
  if (auto* list = std::get_if<std::vector<bus::ChangeNotice>>(&since))
    for (const auto& n : *list)
      if (n.entity == "records" && n.project == "p1") {
        noticed = true;
        EXPECT_EQ(n.id.value_or(""), "bugs");
        EXPECT_EQ(n.rid.value_or(""), "bugs_001");
        // The names follow the request, steps before status, although the declaration has them the
        // other way round. baseUpdatedAt is not a change and is left out.
        EXPECT_EQ(n.fields, (std::vector<std::string>{"title", "body", "steps", "status"}));
      }
  EXPECT_TRUE(noticed);
  // The old updatedAt is stale now: 409 with the record as it is.
  const std::string before = stored_bytes();
  // Sends the time from before the first patch. The answer carries the current record, title
  // "Renamed", so the caller can merge without another read.
  auto stale = call("PATCH", "/api/projects/p1/c/bugs/bugs_001", R"({"title":"B","baseUpdatedAt":")" + u + R"("})");
  EXPECT_EQ(stale.status, 409u) << stale.body;
  EXPECT_EQ(text(at(stale.json(), {"error"})), "the record changed since your baseUpdatedAt — merge onto this and retry");
  EXPECT_EQ(text(at(stale.json(), {"record", "title"})), "Renamed");
  EXPECT_EQ(stored_bytes(), before);
  // fields.body wins over the top-level body; null clears an optional field.
  a = call("PATCH", "/api/projects/p1/c/bugs/bugs_001", R"({"body":"top","fields":{"body":"inner","status":null}})");
  // No baseUpdatedAt was sent: the guard is optional, and without it the patch applies to whatever
  // is stored.
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(text(at(a.json(), {"record", "fields", "body"})), "inner");
  EXPECT_TRUE(at(a.json(), {"record", "fields", "status"}).is_null());
  // Two accepted patches, two entries; the stale one in between added none.
  EXPECT_EQ(entries("record_patch").size(), 2u);
}

TEST_P(DeclaredWrites, MoveAndDeleteKeepTheOrderAndJournal) {
  // Gives bugs_001, bugs_002 and bugs_003 for A, B and C, in that order.
  for (const char* t : {"A", "B", "C"}) make("bugs", std::string(R"({"title":")") + t + R"(","fields":{"area":"a"}})");
  // A position past the end is no error: 99 in a list of three puts the record last.
  auto m = call("POST", "/api/projects/p1/c/bugs/bugs_001/move", R"({"to":99})");
  ASSERT_EQ(m.status, 200u) << m.body;
  EXPECT_EQ(json::write(at(m.json(), {"order"})), R"(["bugs_002","bugs_003","bugs_001"])");
  // Works on the order the first move left (002, 003, 001): taking 003 to the front gives 003,
  // 002, 001.
  m = call("POST", "/api/projects/p1/c/bugs/bugs_003/move", R"({"to":0})");
  EXPECT_EQ(json::write(at(m.json(), {"order"})), R"(["bugs_003","bugs_002","bugs_001"])");
  // The journal keeps the position as it was asked for, 99, not the place the record ended up in.
  EXPECT_EQ(entries("record_move").front(), R"({"collection":"bugs","id":"bugs_001","to":99})");
  const json::Value listed = call("GET", "/api/projects/p1/c/bugs").json();
  std::vector<std::string> ids;
  // The list route must show the order the move answered, which proves it was stored.
  for (const auto& r : at(listed, {"records"}).as_array()) ids.push_back(text(at(r, {"id"})));
  EXPECT_EQ(ids, (std::vector<std::string>{"bugs_003", "bugs_002", "bugs_001"}));

  // Removes a middle record and leaves two. An id made by counting would now be bugs_003, which is
  // in use; the counter goes on to bugs_004 instead.
  auto d = call("DELETE", "/api/projects/p1/c/bugs/bugs_002");
  ASSERT_EQ(d.status, 200u) << d.body;
  EXPECT_EQ(call("GET", "/api/projects/p1/c/bugs/bugs_002").status, 404u);
  EXPECT_EQ(entries("record_delete"), std::vector<std::string>{R"({"collection":"bugs","id":"bugs_002"})"});
  // A deleted id is not given again.
  EXPECT_EQ(text(at(make("bugs", R"({"title":"D","fields":{"area":"a"}})"), {"id"})), "bugs_004");
  // Ordered by creation: a new record comes last.
  make("risks", R"({"title":"R1"})");
  // Each collection counts for itself: this is risks_002 although bugs has reached 004.
  EXPECT_EQ(text(at(make("risks", R"({"title":"R2","fields":{"level":"high"}})"), {"id"})), "risks_002");
}

TEST_P(DeclaredWrites, ImportCreatesWhatMayTravelAndListsTheRest) {
  // Records are judged one by one, so two bad ones don't hold back the two good ones.
  auto a = call("POST", "/api/projects/p1/c/bugs/import",
                R"({"records":[)"
                R"({"title":"Kept","fields":{"area":"a","status":"wontfix","steps":[{"id":"ck_009","text":"s"}]}},)"
                R"({"title":"Open one","fields":{"area":"a","status":"open"}},)"
                R"(7,)"
                R"({"title":"No area"}]})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The skipped records are listed in the order sent. The number 7 has no title and is reported as
  // "(untitled)". The x in the raw string's delimiter is needed because that text holds a closing
  // bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(json::write(a.json()),
            R"x({"imported":2,"skipped":[{"title":"(untitled)","reason":"title is required — the bug in one line"},)x"
            R"({"title":"No area","reason":"collection 'bugs' requires: area"}]})");
  auto got = call("GET", "/api/projects/p1/c/bugs/bugs_001");
  // The humanOnly value stays behind; checklist items come in as new.
  EXPECT_TRUE(at(got.json(), {"record", "fields", "status"}).is_null()) << got.body;
  EXPECT_EQ(json::write(at(got.json(), {"record", "fields", "steps"})), R"([{"id":"ck_001","text":"s","done":false}])");
  // Only the values under human_only are left behind; "open" is not one of them and is imported as
  // sent.
  EXPECT_EQ(text(at(call("GET", "/api/projects/p1/c/bugs/bugs_002").json(), {"record", "fields", "status"})), "open");

  // Into tasks: the step, block, section, review and parent stay behind.
  a = call("POST", "/api/projects/p1/c/tasks/import",
           R"({"records":[{"title":"T","fields":{"stepId":"nope","prd":"prd_404","parent":"task_404","labels":["x"]}}]})");
  // The record names a step, a section and a parent that this project does not have. They are left
  // out, not checked, so the task is still imported.
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json::write(a.json()), R"({"imported":1,"skipped":[]})");
  // A collection the project does not serve: every record skipped, still 200.
  a = call("POST", "/api/projects/p1/c/nope/import", R"({"records":[{"title":"x"}]})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // An unknown collection is a reason to skip, not a failed request, so a caller has to read the
  // counts and can't go by the status.
  EXPECT_EQ(at(a.json(), {"imported"}), json::Value(0u));
  EXPECT_TRUE(text(at(a.json(), {"skipped"})).find("no collection 'nope'") != std::string::npos) << a.body;
  // An empty list is a valid import of nothing, whereas a body without records is refused with
  // 422.
  EXPECT_EQ(json::write(call("POST", "/api/projects/p1/c/bugs/import", R"({"records":[]})").json()),
            R"({"imported":0,"skipped":[]})");
  EXPECT_EQ(call("POST", "/api/projects/p1/c/bugs/import", R"({})").status, 422u);
}

// A plan's custom field definitions: their type and options are checked,
// and a type stays while tasks hold values of the field.
TEST_P(DeclaredWrites, PlanFieldDefinitionsAreChecked) {
  // The declaration is added to the stored project, as the general type does not bring it along.
  auto p = get(plane->root(), "p1");
  ASSERT_TRUE(p);
  CollectionSpec defs;
  defs.id = "plan_fields";
  defs.label = "Fields";
  defs.item = "field";
  // type is declared as a plain string, so the list of allowed types comes from the checks made
  // for this collection, not from an enum in the declaration.
  defs.fields = {field("type", FieldType::String), field("options", FieldType::List)};
  p->collections.push_back(defs);
  ASSERT_TRUE(save(plane->root(), *p));
  struct Case {
    std::string fields, want;
  } refused[] = {
      {R"({"type":"colour"})", "type 'colour' must be one of text, number, select, multiSelect, date, person, url, checkbox"},
      {R"({"type":5})", "type must be one of text, number, select, multiSelect, date, person, url, checkbox, got 5"},
      {R"({"type":"select"})", "a select field needs options: the values it allows"},
      {R"({"type":"multiSelect","options":[]})", "a multiSelect field needs options: the values it allows"},
      {R"({"type":"select","options":["a"," "]})", "an option cannot be empty"},
      {R"({"type":"select","options":["a","a"]})", "option 'a' is listed twice"},
      {R"({"type":"select","options":"a"})", "options must be a list of strings, got \"a\""},
  };
  // Each case is wrapped in a body with a good title, so only the definition itself can be at
  // fault.
  for (const auto& c : refused) {
    auto a = call("POST", "/api/projects/p1/c/plan_fields", R"({"title":"Size","fields":)" + c.fields + "}");
    EXPECT_EQ(a.status, 400u) << c.fields;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want);
  }
  const json::Value size = make("plan_fields", R"({"title":"Size","fields":{"type":"select","options":["S","L"]}})");
  EXPECT_EQ(text(at(size, {"id"})), "plan_fields_001");
  // No task holds a value yet: the type may change, and back.
  EXPECT_EQ(call("PATCH", "/api/projects/p1/c/plan_fields/plan_fields_001", R"({"fields":{"type":"text"}})").status, 200u);
  // Sends the type alone. A select needs options, so the 200 shows that S and L were kept while
  // the field was a text.
  EXPECT_EQ(call("PATCH", "/api/projects/p1/c/plan_fields/plan_fields_001", R"({"fields":{"type":"select"}})").status, 200u);
  // The outer fields are the task's own; the inner one maps a definition's id to the value the
  // task holds for it.
  ASSERT_EQ(call("POST", "/api/projects/p1/c/tasks", R"({"title":"T","fields":{"fields":{"plan_fields_001":"S"}}})").status,
            200u);
  // The same kind of change passed before any task held a value; one value is enough to lock the
  // type.
  auto change = call("PATCH", "/api/projects/p1/c/plan_fields/plan_fields_001", R"({"fields":{"type":"number"}})");
  EXPECT_EQ(change.status, 400u);
  EXPECT_EQ(text(at(change.json(), {"error"})),
            "field 'Size' (plan_fields_001) is a select and 1 item(s) hold a value for it: its type stays; add a new "
            "field instead");
  // The lock is on the type only: options may still be changed while S is in use, and the new list
  // keeps S.
  EXPECT_EQ(call("PATCH", "/api/projects/p1/c/plan_fields/plan_fields_001", R"({"fields":{"options":["S","M","L"]}})").status,
            200u);
}

// Sixteen clients creating and patching declared records, scope cards and
// requirement sections at once: distinct ids, every patch kept, one entry
// each, and each plain counter equal to the number made.
TEST_P(DeclaredWrites, SixteenWritersAtOnceLoseNothing) {
  constexpr int kClients = 16;
  struct Kind {
    std::string col, create, patch, field;
  } kinds[] = {
      {"bugs", R"({"title":"b","fields":{"area":"a"}})", R"({"fields":{"area":"C"}})", "area"},
      {"scope", R"({"title":"s"})", R"({"title":"C"})", ""},
      {"prd", R"({"title":"p"})", R"({"title":"C"})", ""},
  };
  // One slot per client, made before any thread starts. Each thread appends only to its own slot,
  // so no lock is needed; growing the outer list while threads run would break that.
  std::vector<std::vector<std::pair<std::string, std::string>>> made(kClients);  // (collection, id)
  std::vector<std::thread> threads;
  // The client number is captured by value because the loop goes on changing c. The rest is
  // captured by reference and must outlive the threads, which the join below ensures.
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      const std::string mark = "c" + std::to_string(c);
      for (const auto& k : kinds) {
        auto a = call("POST", "/api/projects/p1/c/" + k.col, k.create);
        // A failed request is not reported here; its id is missing from made, and the count after
        // the join shows it.
        if (a.status != 200u) continue;
        const std::string id = text(at(a.json(), {"record", "id"}));
        std::string body = k.patch;
        // Puts the client's mark in place of the three characters "C", quotes included. For client
        // 3, {"title":"C"} becomes {"title":"c3"}.
        body.replace(body.find("\"C\""), 3, "\"" + mark + "\"");
        if (call("PATCH", "/api/projects/p1/c/" + k.col + "/" + id, body).status == 200u) made[c].emplace_back(k.col, id);
      }
    });
  // made may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  std::set<std::pair<std::string, std::string>> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // The set merges equal pairs, so an id given to two clients would bring the total below 48,
  // which is 3 kinds times 16 clients.
  EXPECT_EQ(all.size(), std::size_t(3 * kClients));
  for (int c = 0; c < kClients; ++c)
    for (const auto& [col, id] : made[c]) {
      auto a = call("GET", "/api/projects/p1/c/" + col + "/" + id);
      ASSERT_EQ(a.status, 200u) << a.body;
      const json::Value r = a.json();
      // Bugs carry the mark in area, the other two in the title. Finding the client's own mark
      // shows that no other writer's save overwrote the patch.
      const std::string got = col == "bugs" ? text(at(r, {"record", "fields", "area"})) : text(at(r, {"record", "title"}));
      EXPECT_EQ(got, "c" + std::to_string(c)) << col << " " << id;
    }
  // Concurrent writers share one journal too: 48 creates and 48 patches must all be there.
  EXPECT_EQ(entries("record_create").size(), std::size_t(3 * kClients));
  EXPECT_EQ(entries("record_patch").size(), std::size_t(3 * kClients));
  // Only the plain layout keeps a counter in these files. Each kind counts alone, so each must
  // stand at 16, not 48; a lower number would mean that two creates had taken the same one.
  if (plain())
    for (const char* file : {"records/bugs.json", "scope.json", "prd.json"}) {
      auto doc = json::parse(testing::read_file(dir() / file));
      ASSERT_TRUE(doc) << file;
      EXPECT_EQ(at(*doc, {"next"}), json::Value(static_cast<unsigned long long>(kClients))) << file;
    }
}

// The names replace gtest's index in the test name, so a failure says which layout it came from.
INSTANTIATE_TEST_SUITE_P(Layouts, DeclaredWrites, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

}  // namespace
}  // namespace rez::project
