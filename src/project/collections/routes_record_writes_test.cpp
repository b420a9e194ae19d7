// The record write routes through the real control plane in this process,
// on projects made by POST /api/projects: plain (tasks.json) and in the
// folder store (tasks/<id>.md). What each write answers, stores and
// journals, what a refusal leaves (nothing), and sixteen writers at once.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/project/record_test_json.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace rez::project {
namespace {

namespace fs = std::filesystem;
using Plane = control_plane::InProcess;

using testing_json::at;
using testing_json::text;

// The project's stored tasks as bytes: tasks.json, or every task file.
std::string stored_bytes_routes_record_writes(const fs::path& dir) {
  // The layout is told from the disk: a `tasks.json` is the whole store of a plain project, and
  // without one the task files are read.
  if (fs::exists(dir / "tasks.json")) return testing::read_file(dir / "tasks.json");
  std::string out;
  std::error_code ec;
  // Directory order is unspecified, so the paths go through a sorted set; otherwise two snapshots
  // of the same files could differ.
  std::set<fs::path> files;
  for (fs::directory_iterator it(dir / "tasks", ec), end; !ec && it != end; it.increment(ec)) files.insert(it->path());
  // The file name is part of the snapshot, so a task stored under another name changes it even
  // when the contents are equal.
  for (const auto& f : files) out += f.filename().string() + "\n" + testing::read_file(f);
  return out;
}

// Gives the arguments of the tool's entries in the order of the log, which lets a test take
// `back()` as the latest. A log that cannot be read gives an empty list.
std::vector<json::Value> entries_routes_record_writes(const Plane& plane, std::string_view tool) {
  std::vector<json::Value> out;
  auto all = changelog::read_all(plane.root(), "p1");
  if (!all) return out;
  for (auto& e : *all)
    if (text(at(e, {"tool"})) == tool) out.push_back(at(e, {"args"}));
  return out;
}

struct Layout {
  bool plain;
};

// Each test runs twice, once per layout, with its own control plane and a fresh project `p1`. The
// parameter is true for the plain layout.
class RecordWrites : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The format is settled before the project is made. The else branch clears a value that the
    // surrounding environment may carry, which would otherwise decide the folder store runs.
    if (plain())
      rez::env::set_process("REZ_STORE_FORMAT", "1");
    else
      rez::env::unset_process("REZ_STORE_FORMAT");
    // The tests name tasks as task_001, task_002 and so on, so ids have to come from a counter and
    // be predictable.
    rez::env::set_process("REZ_STORE_IDS", "counter");
    plane = std::make_unique<Plane>();
    auto made = call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
    // Proves that the wanted layout was really made, since only the folder store has a `rez.json`.
    // Without this check both runs could pass on the same layout.
    ASSERT_EQ(fs::exists(dir() / "rez.json"), !plain());
  }
  // The plane is destroyed first, while the settings it was started with still hold, and only then
  // are the variables cleared for the next test.
  void TearDown() override {
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::unset_process("REZ_STORE_IDS");
  }
  bool plain() const { return GetParam(); }
  fs::path dir() const { return plane->root() / "p1"; }
  Plane::Answer call(std::string method, std::string target, std::string body = {}) const {
    return plane->call(std::move(method), std::move(target), std::move(body));
  }
  // A task made with the title; its envelope.
  json::Value make(const std::string& body) const {
    // The check is an EXPECT because a fatal assert cannot be used in a function that returns a
    // value. On a failure the test goes on with whatever the answer held.
    auto a = call("POST", "/api/projects/p1/c/tasks", body);
    EXPECT_EQ(a.status, 200u) << a.body;
    return at(a.json(), {"record"});
  }
  std::unique_ptr<Plane> plane;
};

TEST_P(RecordWrites, CreateAnswersTheStoredTaskAndJournalsIt) {
  // The title is padded to show trimming, and `labels` is a bare text where a list belongs: it is
  // stored as an empty list, not refused.
  const json::Value r = make(R"({"title":"  Write spec  ","fields":{"labels":"ui"}})");
  EXPECT_EQ(text(at(r, {"id"})), "task_001");
  EXPECT_EQ(text(at(r, {"title"})), "Write spec");
  EXPECT_TRUE(at(r, {"body"}).is_null()) << json::write(r);
  EXPECT_EQ(text(at(r, {"fields", "status"})), "todo");
  EXPECT_EQ(text(at(r, {"fields", "kind"})), "task");
  EXPECT_EQ(text(at(r, {"fields", "labels"})), "[]");
  EXPECT_TRUE(rez::testing::matches(text(at(r, {"createdAt"})), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  // `updatedAt` carries six digits of a second where `createdAt` has none. It is the value a patch
  // sends back as `baseUpdatedAt`, so two quick writes need to differ in it.
  EXPECT_TRUE(rez::testing::matches(text(at(r, {"updatedAt"})), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"));
  if (plain()) {
    auto doc = json::parse(testing::read_file(dir() / "tasks.json"));
    ASSERT_TRUE(doc);
    // The keys are gathered in file order and compared as a list, so a changed order fails as well
    // as a missing key.
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc->as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tasks", "next", "migrated"}));
    // `next` holds the last number given out, not the coming one: after task_001 it is 1.
    EXPECT_EQ(at(*doc, {"next"}), json::Value(1u));
  } else {
    EXPECT_TRUE(fs::exists(dir() / "tasks/task_001.md"));
  }
  auto made = entries_routes_record_writes(*plane, "record_create");
  ASSERT_EQ(made.size(), 1u);
  // The entry names the record only; the title and fields that were sent are not copied into the
  // journal.
  EXPECT_EQ(json::write(made[0]), R"({"collection":"tasks","id":"task_001"})");

  // A body at the top wins over fields.body; evidence then evidenceAdd.
  const json::Value r2 = make(
      R"({"title":"B","body":"top","fields":{"body":"inner","evidence":[{"kind":"commit","ref":" abc "}],"evidenceAdd":[{"kind":"url","ref":"http://x","at":"then"}]}})");
  EXPECT_EQ(text(at(r2, {"id"})), "task_002");
  EXPECT_EQ(text(at(r2, {"body"})), "top");
  // One item from `evidence` and one from `evidenceAdd` make two. The next check finds the
  // `evidence` item first, with its ref trimmed from " abc " to "abc".
  EXPECT_EQ(at(r2, {"fields", "evidence"}).as_array().size(), 2u);
  EXPECT_EQ(text(at(r2, {"fields", "evidence"}).as_array()[0].find("ref") ? *at(r2, {"fields", "evidence"}).as_array()[0].find("ref") : json::Value()), "abc");
}

TEST_P(RecordWrites, ARefusedCreateWritesNothing) {
  // This task is needed twice: it is the existing parent in the epic case, and its entry is the
  // single one the journal may hold at the end.
  make(R"({"title":"first"})");
  const std::string before = stored_bytes_routes_record_writes(dir());
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"title":"   "})", "title is required — what has to happen, in one line"},
      {R"({"title":"x","fields":{"status":"Done"}})", "status 'Done' must be one of: todo, doing, blocked, review, done"},
      {R"({"title":"x","fields":{"stepId":"nope"}})",
       "no step 'nope' — a task's stepId names where it surfaces in the guide"},
      {R"({"title":"x","fields":{"parent":"task_404"}})",
       "no task 'task_404' — parent names the task this one sits under; list them with GET /c/tasks"},
      {R"({"title":"x","fields":{"kind":"epic","parent":"task_001"}})",
       "a epic cannot sit under a task — an epic is a root (no parent); a story's parent must be an epic; a task's "
       "parent must be an epic or a story, or absent"},
      {R"({"title":"x","fields":{"kind":"phase"}})",
       "a phase is a plan item: only a project of family 'planning' (a plan, POST /api/plans) takes kind phase; a task "
       "here is one of epic, story, task"},
      {R"({"title":"x","fields":{"review":{"agent":{"verdict":"approve"}}}})",
       "review.agent.reviewer is required and must be non-empty — the reviewer's own name (076), e.g. \"code-review "
       "agent\" or a specific reviewer's handle"},
      {R"({"title":"x","fields":{"checklist":{}}})", "checklist must be an array of {id?, text, done?}"},
      {R"({"title":"x","fields":{"evidence":[{"kind":"link","ref":"r"}]}})",
       "evidence[0].kind must be one of: commit, check, screenshot, url, note"},
      {R"({"title":"x","fields":{"prd":"prd_009"}})",
       "no PRD section 'prd_009' — a task's prd names the section it implements; list them with GET /c/prd"},
      {R"({"title":"x","fields":5})", "fields must be an object, got 5"},
  };
  // Each body goes wrong in one place, and the error sentence is compared in full, so a change of
  // wording in the record rules has to be made here too.
  for (const auto& c : cases) {
    auto a = call("POST", "/api/projects/p1/c/tasks", c.body);
    EXPECT_EQ(a.status, 400u) << c.body << " " << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.body;
  }
  // Compared once after all the cases: a single refused create that touched the store would show
  // here, though not which one it was.
  EXPECT_EQ(stored_bytes_routes_record_writes(dir()), before);
  EXPECT_EQ(entries_routes_record_writes(*plane, "record_create").size(), 1u);
  // An unknown collection is a 404, unlike the bad values above, and its sentence lists what the
  // project does accept.
  auto risks = call("POST", "/api/projects/p1/c/risks", R"({"title":"x"})");
  EXPECT_EQ(risks.status, 404u);
  EXPECT_EQ(text(at(risks.json(), {"error"})),
            "no collection 'risks' — this build serves: technology, tasks, scope, prd, outline_edges, brainstorm; this "
            "project declares: (none). Declare one with PUT/PATCH /api/projects/:id/collections");
}

TEST_P(RecordWrites, PatchMergesGuardsAndRefusesWholly) {
  // `u` is the stamp of the task as first made. It is used again after the title has changed, when
  // it has become stale.
  const std::string u = text(at(make(R"({"title":"t"})"), {"updatedAt"}));
  // The base matches the stored stamp, so the patch goes through and must give the record a new
  // `updatedAt`; otherwise the next request could not be told to be stale.
  auto a = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"title":"A","baseUpdatedAt":")" + u + R"("})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(text(at(a.json(), {"record", "title"})), "A");
  EXPECT_NE(text(at(a.json(), {"record", "updatedAt"})), u);
  // The same stamp is now out of date. The 409 carries the current record, still titled A, so a
  // client can merge onto it without another read.
  auto stale = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"title":"B","baseUpdatedAt":")" + u + R"("})");
  EXPECT_EQ(stale.status, 409u) << stale.body;
  EXPECT_EQ(text(at(stale.json(), {"error"})), "the record changed since your baseUpdatedAt — merge onto this and retry");
  EXPECT_EQ(text(at(stale.json(), {"record", "title"})), "A");
  auto colour = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"fields":{"colour":"red"}})");
  EXPECT_EQ(colour.status, 400u);
  EXPECT_TRUE(text(at(colour.json(), {"error"})).starts_with("unknown field 'colour' — accepted: ")) << colour.body;
  // A stale base with a bad status is the status's refusal: the request is read first.
  auto both = call("PATCH", "/api/projects/p1/c/tasks/task_001",
                   R"({"fields":{"status":"Done"},"baseUpdatedAt":")" + u + R"("})");
  EXPECT_EQ(both.status, 400u) << both.body;
  // `baseUpdatedAt` is a guard and not a change, so alone it is refused with 400. The value
  // matches no stamp, yet the answer is not a 409: the request is judged before the stamp.
  auto nothing = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"baseUpdatedAt":"x"})");
  EXPECT_EQ(nothing.status, 400u);
  EXPECT_TRUE(text(at(nothing.json(), {"error"})).starts_with("nothing recognisable to change — accepted: title, body, "));
  // Valid links beside a bad checklist: the whole patch is refused, the links are not written.
  const std::string before = stored_bytes_routes_record_writes(dir());
  auto half = call("PATCH", "/api/projects/p1/c/tasks/task_001",
                   R"({"fields":{"links":[{"rel":"implements","id":"p1"}],"checklist":[{"done":true}]}})");
  EXPECT_EQ(half.status, 400u) << half.body;
  EXPECT_EQ(text(at(half.json(), {"error"})), "every checklist item needs text");
  EXPECT_EQ(stored_bytes_routes_record_writes(dir()), before);
  // The lookup failure is a 404 that names both the id and the collection.
  auto missing = call("PATCH", "/api/projects/p1/c/tasks/task_404", R"({"title":"x"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(text(at(missing.json(), {"error"})), "no record 'task_404' in tasks");

  // Fields merge: labels keep only texts, the checklist keeps ids by text,
  // a body of blanks clears, evidence is replaced then added to.
  auto merged = call("PATCH", "/api/projects/p1/c/tasks/task_001",
                     R"({"body":"  keep  ","fields":{"labels":["a",1,"b"],"checklist":[{"text":"one"},{"text":"two","done":true}],"links":[{"rel":"implements","id":"p1","projectId":"p1"}]}})");
  ASSERT_EQ(merged.status, 200u) << merged.body;
  EXPECT_EQ(text(at(merged.json(), {"record", "body"})), "  keep  ");
  // The number 1 is dropped from the labels without a refusal.
  EXPECT_EQ(text(at(merged.json(), {"record", "fields", "labels"})), R"(["a","b"])");
  EXPECT_EQ(text(at(merged.json(), {"record", "fields", "checklist"})),
            R"([{"id":"cl_1","text":"one","done":false},{"id":"cl_2","text":"two","done":true}])");
  // The link was sent with `projectId` p1, the task's own project, and is stored without it.
  EXPECT_EQ(text(at(merged.json(), {"record", "fields", "links"})), R"([{"rel":"implements","id":"p1"}])");
  auto again = call("PATCH", "/api/projects/p1/c/tasks/task_001",
                    R"({"body":" ","fields":{"checklist":[{"text":"three"},{"text":"two"}]}})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_TRUE(at(again.json(), {"record", "body"}).is_null());
  // "two" is found by its text and keeps cl_2, but its `done` falls back to false because the
  // patch did not send it. "three" is new and gets cl_3, not the cl_1 that "one" gave up.
  EXPECT_EQ(text(at(again.json(), {"record", "fields", "checklist"})),
            R"([{"id":"cl_3","text":"three","done":false},{"id":"cl_2","text":"two","done":false}])");

  // Reviews: a replaced verdict is journalled; the same verdict again is not.
  const std::string human = R"({"fields":{"review":{"human":{"verdict":"changes","summary":"no"}}}})";
  // Three reviews follow: the first sets the verdict, the second repeats it, and the approve after
  // them replaces it. The journal checks below count back from the end of the log in that order.
  ASSERT_EQ(call("PATCH", "/api/projects/p1/c/tasks/task_001", human).status, 200u);
  ASSERT_EQ(call("PATCH", "/api/projects/p1/c/tasks/task_001", human).status, 200u);
  auto approve = call("PATCH", "/api/projects/p1/c/tasks/task_001",
                      R"({"fields":{"review":{"human":{"verdict":"approve"}}}})");
  ASSERT_EQ(approve.status, 200u) << approve.body;
  EXPECT_EQ(text(at(approve.json(), {"record", "fields", "review", "human", "verdict"})), "approve");
  auto patches = entries_routes_record_writes(*plane, "record_patch");
  // Guards the index `size() - 2`, which would wrap around on a shorter list.
  ASSERT_GE(patches.size(), 3u);
  // The entry before the last is the repeated verdict, and it must have no `replacedVerdicts`.
  EXPECT_EQ(at(patches[patches.size() - 2], {"replacedVerdicts"}), json::Value()) << json::write(patches[patches.size() - 2]);
  // The entry holds the verdict that was replaced, "changes", since the new one can be read from
  // the record itself.
  EXPECT_EQ(text(at(patches.back(), {"replacedVerdicts"}).as_array().at(0).as_object().find("verdict")
                     ? *at(patches.back(), {"replacedVerdicts"}).as_array().at(0).as_object().find("verdict")
                     : json::Value()),
            "changes");
}

TEST_P(RecordWrites, HierarchyGuardsParentsAndKinds) {
  // The calls build a chain: epic task_001, story task_002 under it and task task_003 under the
  // story. The order matters because a parent must exist when its child is made.
  make(R"({"title":"Epic","fields":{"kind":"epic"}})");
  make(R"({"title":"Story","fields":{"kind":"story","parent":"task_001"}})");
  make(R"({"title":"Task","fields":{"parent":"task_002"}})");
  struct Case {
    std::string target, body, want;
  } cases[] = {
      {"task_002", R"({"fields":{"kind":"task"}})",
       ""},  // a task may sit under an epic, and a task may hold a task? no: its child is a task
      {"task_001", R"({"fields":{"kind":"story"}})",
       "'Story' (story) sits under this task — it cannot become a story: an epic is a root (no parent); a story's "
       "parent must be an epic; a task's parent must be an epic or a story, or absent"},
      {"task_003", R"({"fields":{"parent":"task_003"}})", "a task cannot be its own parent"},
      {"task_002", R"({"fields":{"parent":5}})", "parent must be a task id string (or null for a root task), got 5"},
  };
  // Fills in the sentence left empty in the table, so it has to stand before the loop. Making the
  // story a task is refused because its child task_003 is a task, which may sit only under an epic
  // or a story.
  cases[0].want =
      "'Task' (task) sits under this task — it cannot become a task: an epic is a root (no parent); a story's parent "
      "must be an epic; a task's parent must be an epic or a story, or absent";
  // All four patches are refused, so the chain is still whole when the story is deleted below.
  for (const auto& c : cases) {
    auto a = call("PATCH", "/api/projects/p1/c/tasks/" + c.target, c.body);
    EXPECT_EQ(a.status, 400u) << c.body << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.body;
  }
  // Deleting the story moves its task up to the epic.
  auto gone = call("DELETE", "/api/projects/p1/c/tasks/task_002");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(gone.body, R"({"ok":true})");
  // The delete answers only `ok`, so a harmless patch of the status is used to get the record back
  // and read its new parent.
  auto moved = call("PATCH", "/api/projects/p1/c/tasks/task_003", R"({"fields":{"status":"doing"}})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  EXPECT_EQ(text(at(moved.json(), {"record", "fields", "parent"})), "task_001");
}

// A record's body text passes the document gate before a create or a
// patch: problems refuse the write and store nothing, force keeps the body
// with the problems reported and journalled, and the window is not gated.
TEST_P(RecordWrites, TheBodyPassesTheDocumentGate) {
  // This task is the target of the refused patches, and its body is the stored text they must
  // leave alone.
  make(R"({"title":"first","body":"fine"})");
  const std::string before = stored_bytes_routes_record_writes(dir());
  const std::string refused =
      R"({"error":"the record's body is not valid MDX (1 problem; first 2:3 `{c}` is not allowed: only a string, )"
      R"(number, true, false, null, a list, an object, `frontmatter.key` or `data.id`). Fix them and write again — )"
      R"(`rez_mdx_components` lists what a file may use, `rez_mdx_check` checks without writing — or pass )"
      R"(force:true to save it as it is","mdx":{"ok":false,"problems":[{"line":2,"col":3,"rule":"expression",)"
      R"("message":"`{c}` is not allowed: only a string, number, true, false, null, a list, an object, )"
      R"(`frontmatter.key` or `data.id`","fix":"write the value itself, or \\{ for a literal brace","field":"body"}]}})";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // `force` counts only as the boolean true. The text "true" and the number 1 must therefore give
  // the same refusal as a body sent without it, for create and patch alike.
  const std::vector<Case> cases = {
      {"POST", "/api/projects/p1/c/tasks", R"({"title":"x","body":"ok\nb {c}"})"},
      {"POST", "/api/projects/p1/c/tasks", R"({"title":"x","body":"ok\nb {c}","force":"true"})"},
      {"PATCH", "/api/projects/p1/c/tasks/task_001", R"({"body":"ok\nb {c}"})"},
      {"PATCH", "/api/projects/p1/c/tasks/task_001", R"({"body":"ok\nb {c}","force":1})"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 422u) << c.method << " " << c.body << ": " << a.body;
    EXPECT_EQ(a.body, refused) << c.method << " " << c.body;
  }
  // Neither the store nor the journal may show a trace of the four refused writes.
  EXPECT_EQ(stored_bytes_routes_record_writes(dir()), before);
  EXPECT_TRUE(entries_routes_record_writes(*plane, "mdx_forced").empty());

  // Clean prose and no body: a report only where there was a body.
  auto clean = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"body":"still `{fine}`"})");
  ASSERT_EQ(clean.status, 200u) << clean.body;
  EXPECT_EQ(json::write(at(clean.json(), {"mdx"})), R"({"checked":true,"ok":true,"problems":[]})");
  auto titled = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"title":"renamed"})");
  ASSERT_EQ(titled.status, 200u) << titled.body;
  // A patch without a body text has nothing to check, so the answer has no `mdx` key at all,
  // rather than an empty report.
  EXPECT_EQ(json::Value(titled.json()).find("mdx"), nullptr) << titled.body;

  // Forced: stored as sent, reported, one journal entry naming the record.
  auto forced = call("POST", "/api/projects/p1/c/tasks", R"({"title":"y","body":"a < b","force":true})");
  ASSERT_EQ(forced.status, 200u) << forced.body;
  EXPECT_EQ(text(at(forced.json(), {"record", "body"})), "a < b");
  EXPECT_EQ(json::write(at(forced.json(), {"mdx", "forced"})), "true");
  const std::string id = text(at(forced.json(), {"record", "id"}));
  auto noted = entries_routes_record_writes(*plane, "mdx_forced");
  // Exactly one entry, from the forced create: the clean patch above carried a report too and must
  // not be journalled as forced.
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(json::write(noted[0]), R"({"path":"tasks record )" + id + R"(","problems":1})");

  // The window writes what it writes.
  auto window = plane->call_with("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"body":"{x}"})",
                                 {{"x-rez-client", "ui"}});
  ASSERT_EQ(window.status, 200u) << window.body;
  EXPECT_EQ(json::Value(window.json()).find("mdx"), nullptr) << window.body;
  EXPECT_EQ(text(at(window.json(), {"record", "body"})), "{x}");
}

TEST_P(RecordWrites, MoveAndDeleteAnswerAndJournal) {
  // Makes task_001 to task_003 in the order a, b, c, which the expected orders below start from.
  for (const char* t : {"a", "b", "c"}) make(std::string(R"({"title":")") + t + R"("})");
  // A position past the end means the last place: 99 in a list of three puts task_001 behind
  // task_003.
  auto m = call("POST", "/api/projects/p1/c/tasks/task_001/move", R"({"to":99})");
  ASSERT_EQ(m.status, 200u) << m.body;
  EXPECT_EQ(m.body, R"({"order":["task_002","task_003","task_001"]})");
  auto first = call("POST", "/api/projects/p1/c/tasks/task_003/move", R"({"to":0})");
  EXPECT_EQ(first.body, R"({"order":["task_003","task_002","task_001"]})");
  auto moves = entries_routes_record_writes(*plane, "record_move");
  ASSERT_EQ(moves.size(), 2u);
  // The journal keeps the position as it was asked for, 99, and not the place the task ended up
  // in.
  EXPECT_EQ(json::write(moves[0]), R"({"collection":"tasks","id":"task_001","to":99})");
  auto unknown = call("POST", "/api/projects/p1/c/tasks/task_404/move", R"({"to":0})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(text(at(unknown.json(), {"error"})), "no record 'task_404' in tasks");
  // No edge was ever made in this project, yet the answer is 400 and not 404: the collection as a
  // whole refuses to move.
  auto edges = call("POST", "/api/projects/p1/c/outline_edges/edge_001/move", R"({"to":0})");
  EXPECT_EQ(edges.status, 400u);
  EXPECT_EQ(text(at(edges.json(), {"error"})), "edges have no order to move — nothing to do");

  // The list's entity tag moves with every write.
  auto listed = call("GET", "/api/projects/p1/c/tasks?limit=5");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  // The tag is taken after the moves and before the delete. The 304 shows that it is still
  // current, so the 200 after the delete can only come from the tag having changed.
  const std::string tag = listed.header("etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(plane->call_with("GET", "/api/projects/p1/c/tasks?limit=5", "", {{"If-None-Match", tag}}).status, 304u);

  auto del = call("DELETE", "/api/projects/p1/c/tasks/task_003");
  EXPECT_EQ(del.body, R"({"ok":true})");
  auto after = plane->call_with("GET", "/api/projects/p1/c/tasks?limit=5", "", {{"If-None-Match", tag}});
  EXPECT_EQ(after.status, 200u);
  // Three tasks were made and one deleted. The total is compared as text because `text` is applied
  // to the value.
  EXPECT_EQ(text(at(after.json(), {"total"})), "2") << after.body;
  auto read = call("GET", "/api/projects/p1/c/tasks/task_003");
  EXPECT_EQ(read.status, 404u);
  EXPECT_EQ(text(at(read.json(), {"error"})), "no record 'task_003' in tasks");
  auto kept = call("GET", "/api/projects/p1/c/tasks/task_001");
  EXPECT_EQ(kept.status, 200u) << kept.body;
  // Deleting twice is not quietly accepted: the second call is a 404, and the single journal entry
  // below shows that it left no record of its own.
  auto again = call("DELETE", "/api/projects/p1/c/tasks/task_003");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(text(at(again.json(), {"error"})), "no record 'task_003' in tasks");
  auto dels = entries_routes_record_writes(*plane, "record_delete");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(json::write(dels[0]), R"({"collection":"tasks","id":"task_003"})");
  if (!plain()) {
    EXPECT_FALSE(fs::exists(dir() / "tasks/task_003.md"));
  }
  // A new task after a delete never takes a used number.
  EXPECT_EQ(text(at(make(R"({"title":"d"})"), {"id"})), plain() ? "task_004" : "task_003");
}

TEST_P(RecordWrites, MigrateLiftsTheGuidesTaskBlocksOnce) {
  auto step = call("POST", "/api/projects/p1/steps", R"({"title":"S"})");
  ASSERT_EQ(step.status, 200u) << step.body;
  const std::string sid = text(at(step.json(), {"stepId"}));
  // Each text is the tail of a request body, without its opening brace: the loop puts the brace
  // and the `stepId` in front, and the last brace of the tail closes the object.
  for (const char* b : {R"("type":"task","props":{"text":"Lift me","detail":"why"}})", R"("type":"divider","props":{}})",
                        R"("type":"task","props":{"text":"Second"}})"}) {
    std::string body = "{\"stepId\":\"" + sid + "\"," + b;
    auto made = call("POST", "/api/projects/p1/blocks", body);
    ASSERT_EQ(made.status, 200u) << body << made.body;
  }
  auto lifted = call("POST", "/api/projects/p1/tasks/migrate");
  ASSERT_EQ(lifted.status, 200u) << lifted.body;
  // Three blocks were made, but the divider is no task, so two are lifted.
  EXPECT_EQ(lifted.body, R"({"lifted":2})");
  // The second run finds nothing new to lift. It also writes no entry, which is why the journal is
  // expected to hold a single migration.
  EXPECT_EQ(call("POST", "/api/projects/p1/tasks/migrate").body, R"({"lifted":0})");
  auto migrations = entries_routes_record_writes(*plane, "tasks_migrate");
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(json::write(migrations[0]), R"({"lifted":2})");
  // A patch is used to read the lifted task back: its origin is marked as migrated and its
  // `stepId` points to the step that held the block.
  auto p = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"fields":{"status":"doing"}})");
  ASSERT_EQ(p.status, 200u) << p.body;
  EXPECT_EQ(text(at(p.json(), {"record", "origin"})), "migrated");
  EXPECT_EQ(text(at(p.json(), {"record", "fields", "stepId"})), sid);
  // A deleted lifted task does not come back.
  ASSERT_EQ(call("DELETE", "/api/projects/p1/c/tasks/task_001").status, 200u);
  EXPECT_EQ(call("POST", "/api/projects/p1/tasks/migrate").body, R"({"lifted":0})");
}

// A task moved to done commits its own files in the project's repository (a
// real git repository in the test's folder), and only those.
TEST_P(RecordWrites, DoneCommitsOnlyTheTasksOwnFiles) {
  // Moves a task to done and gives back the checkpoint of the answer, which tells what was
  // committed or why nothing was.
  auto done = [&](const std::string& id) {
    auto a = call("PATCH", "/api/projects/p1/c/tasks/" + id, R"({"fields":{"status":"done"}})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return at(a.json(), {"checkpoint"});
  };
  // The project has no repository yet. The move to done still succeeds with 200, and the
  // checkpoint only names the reason for the skip.
  make(R"({"title":"no repo"})");
  EXPECT_EQ(text(at(done("task_001"), {"skipped"})), "no-repository");
  // Done again is no move to done: no checkpoint.
  auto again = call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"fields":{"status":"done"}})");
  EXPECT_EQ(at(again.json(), {"checkpoint"}), json::Value()) << again.body;

  const fs::path repo = plane->root() / "code";
  fs::create_directories(repo / "src");
  // The identity is passed on the command line, so the test's own commits do not depend on the git
  // settings of the machine. Error output is joined to the output.
  auto git = [&](const std::string& args) {
    return testing::run_shell("git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t " + args + " 2>&1");
  };
  ASSERT_EQ(git("init -q").code, 0);
  // Both files are committed first, so that later changes to them show up as modifications of
  // tracked files.
  testing::write_file(repo / "src/a.txt", "a\n");
  testing::write_file(repo / "b.txt", "b\n");
  ASSERT_EQ(git("add -A").code, 0);
  ASSERT_EQ(git("commit -qm first").code, 0);
  // The repository is set through a store edit rather than a request, and the tasks made from here
  // on find it.
  auto set = project::edit(plane->root(), "p1", "test_repo", [&](Project& p) -> Result<json::Value> {
    p.meta.repo = repo.string();
    return json::Value(json::Object{});
  });
  ASSERT_TRUE(set) << set.error().message;
  // The commit of a checkpoint is made by the control plane, which the `-c` options of the lambda
  // above do not reach. It takes its identity from these variables.
  rez::env::set_process("GIT_AUTHOR_NAME", "t");
  rez::env::set_process("GIT_AUTHOR_EMAIL", "t@t");
  rez::env::set_process("GIT_COMMITTER_NAME", "t");
  rez::env::set_process("GIT_COMMITTER_EMAIL", "t@t");

  // The ref looks like a path, but its kind is `url`. The checkpoint reports that the task has no
  // files and commits nothing.
  make(R"({"title":"nothing of its own","fields":{"evidence":[{"kind":"url","ref":"src/a.txt"}]}})");
  const json::Value none = done("task_002");
  EXPECT_EQ(text(at(none, {"skipped"})), "no-task-files");
  EXPECT_EQ(at(none, {"committed"}), json::Value(false));

  // Both files are changed, but only `src/a.txt` will be named by the task, so a commit of
  // everything would be caught.
  testing::write_file(repo / "src/a.txt", "a2\n");
  testing::write_file(repo / "b.txt", "b2\n");
  // The three refs cover a path with a leading `./`, one that leaves the repository, and `.env`.
  // Only the first is committed, and of the others only `.env` is listed in `leftOut`.
  make(R"({"title":"Write   the\n spec","fields":{"evidence":[{"kind":"note","ref":"./src/a.txt"},{"kind":"note","ref":"../x"},{"kind":"note","ref":".env"}]}})");
  const json::Value c = done("task_003");
  ASSERT_EQ(at(c, {"committed"}), json::Value(true)) << json::write(c);
  EXPECT_EQ(text(at(c, {"push"})), "local");  // a commit with no cloud link to push it to
  EXPECT_EQ(text(at(c, {"leftOut"})), R"([".env"])");
  const std::string sha = text(at(c, {"sha"}));
  // The title's run of blanks and its line break are each squeezed to one space, which keeps the
  // subject on a single line.
  EXPECT_EQ(git("log -1 --format=%s").out, "task task_003: Write the spec\n");
  EXPECT_EQ(git("show --name-only --format= HEAD").out, "src/a.txt\n");
  // The blank before the M means that `b.txt` is changed but not staged, so the checkpoint left it
  // alone in the index as well as in the commit.
  EXPECT_EQ(git("status --porcelain").out, " M b.txt\n");
  auto read = call("GET", "/api/projects/p1/c/tasks/task_003");
  // Held in a local because `evidence` refers into it.
  const json::Value body = read.json();
  const auto& evidence = at(body, {"record", "fields", "evidence"}).as_array();
  ASSERT_FALSE(evidence.empty()) << read.body;
  EXPECT_EQ(text(*evidence.back().find("kind")), "commit");
  // The commit is added behind the evidence the task already had. The `sha` is cut at a line break
  // if there is one; without one, `substr` takes the whole text.
  EXPECT_EQ(text(*evidence.back().find("ref")), sha.substr(0, sha.find('\n')));

  auto off = project::edit(plane->root(), "p1", "test_off", [&](Project& p) -> Result<json::Value> {
    p.meta.auto_commit = "off";
    return json::Value(json::Object{});
  });
  ASSERT_TRUE(off);
  // `b.txt` is still modified and the task names it, so only the setting can be the reason that
  // nothing is committed.
  make(R"({"title":"off","fields":{"evidence":[{"kind":"note","ref":"b.txt"}]}})");
  const json::Value o = done("task_004");
  EXPECT_EQ(text(at(o, {"skipped"})), "auto-commit-off");
  EXPECT_EQ(text(at(o, {"push"})), "off");
}

// Sixteen clients creating and patching at once: distinct ids, every patch
// kept, one entry each, and the plain counter equal to the number made.
TEST_P(RecordWrites, SixteenWritersAtOnceLoseNothing) {
  constexpr int kClients = 16, kEach = 4;
  // Each thread appends only to the list of its own client, and the outer vector is sized
  // beforehand, so the lists need no lock.
  std::vector<std::vector<std::string>> ids(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        auto a = call("POST", "/api/projects/p1/c/tasks", R"({"title":"c)" + std::to_string(c) + "-" + std::to_string(i) + R"("})");
        // A failed create or patch leaves its id out instead of ending the thread, and the count
        // after the join then falls short.
        if (a.status != 200u) continue;
        const std::string id = text(at(a.json(), {"record", "id"}));
        auto p = call("PATCH", "/api/projects/p1/c/tasks/" + id,
                      R"({"fields":{"assignee":"c)" + std::to_string(c) + R"("}})");
        if (p.status == 200u) ids[c].push_back(id);
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set folds equal ids together, so 16 × 4 = 64 is reached only if every create and patch
  // succeeded and no id was given twice.
  EXPECT_EQ(all.size(), std::size_t(kClients * kEach));
  // Every task is there with its own client's patch.
  for (int c = 0; c < kClients; ++c)
    for (const auto& id : ids[c]) {
      // The patch changes another field and returns the merged record, which shows that the
      // assignee written by the task's own client was kept.
      auto a = call("PATCH", "/api/projects/p1/c/tasks/" + id, R"({"fields":{"priority":"p1"}})");
      ASSERT_EQ(a.status, 200u) << a.body;
      EXPECT_EQ(text(at(a.json(), {"record", "fields", "assignee"})), "c" + std::to_string(c));
    }
  EXPECT_EQ(entries_routes_record_writes(*plane, "record_create").size(), std::size_t(kClients * kEach));
  // Each of the 64 tasks was patched twice, once by its client and once in the loop above, which
  // makes 128 entries.
  EXPECT_EQ(entries_routes_record_writes(*plane, "record_patch").size(), std::size_t(2 * kClients * kEach));
  if (plain()) {
    auto doc = json::parse(testing::read_file(dir() / "tasks.json"));
    ASSERT_TRUE(doc);
    // The counter equals the number of tasks made, so no number was lost or used twice between the
    // writers.
    EXPECT_EQ(at(*doc, {"next"}), json::Value(static_cast<unsigned long long>(kClients * kEach)));
    EXPECT_EQ(at(*doc, {"tasks"}).as_array().size(), std::size_t(kClients * kEach));
  }
}

// Runs the whole suite for both layouts and names the runs, so a failure tells which store it came
// from.
INSTANTIATE_TEST_SUITE_P(Layouts, RecordWrites, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

}  // namespace
}  // namespace rez::project
