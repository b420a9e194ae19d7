// A project's task list, its task tree's states and its planning counts
// through the real kivd over HTTP: the guide's tickable entries before the
// task records, the entity tag and its 304, the count and unlifted forms;
// and the list polled while clients write tasks, then kivd killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

std::string text_of(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

// Project p1 of the coding type: step "Build" with a task block and a
// checklist of two; task_001 "Ship it", the epic task_002 with task_003
// (done) and task_004 under it, and task_001 waiting on task_004.
void make_planned_project(const Served& svc) {
  ASSERT_EQ(text_of(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})")).substr(0, 3),
            "200");
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p1/steps", R"({"title":"Build"})")), R"(200 {"stepId":"stp_1"})");
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p1/blocks",
                             R"({"stepId":"stp_1","type":"task","props":{"text":"Write the parser"}})")),
            R"(200 {"blockId":"blk_1"})");
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p1/blocks",
                             R"({"stepId":"stp_1","type":"checklist","props":{"items":["lexer","grammar"]}})")),
            R"(200 {"blockId":"blk_2"})");
  const char* tasks[] = {R"({"title":"Ship it"})", R"({"title":"Parser","fields":{"kind":"epic"}})",
                         R"({"title":"Lexer","fields":{"parent":"task_002","status":"done"}})",
                         R"({"title":"Grammar","fields":{"parent":"task_002"}})"};
  for (const char* t : tasks) {
    Answer a = svc.call("POST", "/api/projects/p1/c/tasks", t);
    EXPECT_EQ(a.status, 200u) << t << " " << a.body;
  }
  Answer edge =
      svc.call("POST", "/api/projects/p1/c/outline_edges", R"({"fields":{"from":"task_001","to":"task_004"}})");
  EXPECT_EQ(edge.status, 200u) << edge.body;
}

// Each test of the list runs on a plain project (tasks.json) and on one
// with a folder store (a file per task), whose task ids count up too.
class TaskListLayouts : public ::testing::TestWithParam<bool> {
 protected:
  static std::map<std::string, std::string> layout_env() {
    if (GetParam()) return {{"REZ_STORE_FORMAT", "1"}};
    return {{"REZ_STORE_FORMAT", "2"}, {"REZ_STORE_IDS", "counter"}};
  }
};

bool is_weak_tag(const std::optional<std::string>& tag) {
  if (!tag || tag->size() != 20 || !tag->starts_with("W/\"") || !tag->ends_with("\"")) return false;
  return tag->substr(3, 16).find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_P(TaskListLayouts, OutlineThenRecordsWithTagCountsAndUnlifted) {
  Served svc(layout_env());
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_planned_project(svc);
  // The store watcher's look at the files just written may move the store's
  // generation a moment later (much later in a slow build): the tag is taken
  // once two looks a little apart agree.
  for (int i = 0; i < 20; ++i) {
    const auto before = svc.get_tagged("/api/projects/p1/tasks").header("etag");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (svc.get_tagged("/api/projects/p1/tasks").header("etag") == before) break;
  }

  Answer full = svc.get_tagged("/api/projects/p1/tasks");
  ASSERT_EQ(full.status, 200u) << full.body;
  EXPECT_EQ(full.header("content-type"), "application/json");
  EXPECT_EQ(full.header("cache-control"), "no-cache");
  const std::optional<std::string> tag = full.header("etag");
  ASSERT_TRUE(is_weak_tag(tag)) << tag.value_or("<none>");
  json::Value doc = full.json();
  // The records' own review verdicts and evidence are counted, not copied.
  EXPECT_EQ(
      json::write(doc),
      R"({"total":7,"done":1,"nextIndex":0,"currentStep":0,"tasks":[)"
      R"({"id":"blk_1","text":"Write the parser","detail":null,"kind":"task","stepId":"stp_1","stepIndex":0,"stepTitle":"Build","done":false},)"
      R"({"id":"blk_2:0","text":"lexer","detail":null,"kind":"checklist","stepId":"stp_1","stepIndex":0,"stepTitle":"Build","done":false},)"
      R"({"id":"blk_2:1","text":"grammar","detail":null,"kind":"checklist","stepId":"stp_1","stepIndex":0,"stepTitle":"Build","done":false},)"
      R"({"id":"task_001","text":"Ship it","detail":null,"kind":"record","status":"todo","prd":null,"stepId":null,"stepIndex":-1,"stepTitle":"Unfiled","done":false,"review":null,"evidence":0},)"
      R"({"id":"task_002","text":"Parser","detail":null,"kind":"record","status":"todo","prd":null,"stepId":null,"stepIndex":-1,"stepTitle":"Unfiled","done":false,"review":null,"evidence":0},)"
      R"({"id":"task_003","text":"Lexer","detail":null,"kind":"record","status":"done","prd":null,"stepId":null,"stepIndex":-1,"stepTitle":"Unfiled","done":true,"review":null,"evidence":0},)"
      R"({"id":"task_004","text":"Grammar","detail":null,"kind":"record","status":"todo","prd":null,"stepId":null,"stepIndex":-1,"stepTitle":"Unfiled","done":false,"review":null,"evidence":0}]})");

  // The tag sent back as it came: 304, no body, both caching headers.
  Answer same = svc.get_tagged("/api/projects/p1/tasks", *tag);
  EXPECT_EQ(same.status, 304u);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("etag"), tag);
  EXPECT_EQ(same.header("cache-control"), "no-cache");
  // Any other text is not the tag: the whole list again, with the same tag.
  const std::string bare = tag->substr(2);
  for (const std::string& sent : {bare, std::string("*"), "\"0000000000000000\", " + *tag,
                                  std::string("W/\"0000000000000000\"")}) {
    Answer other = svc.get_tagged("/api/projects/p1/tasks", sent);
    EXPECT_EQ(other.status, 200u) << sent;
    EXPECT_EQ(other.body, full.body) << sent;
    EXPECT_EQ(other.header("etag"), tag) << sent;
  }

  // The switches: on for any value but "", "false" and "0"; unlifted wins;
  // the light forms never carry a tag, whatever If-None-Match says.
  const std::string totals = R"({"total":7,"done":1,"nextIndex":0,"currentStep":0})";
  struct Case {
    const char* query;
    std::string want;  // the body, or "" for the full list
  } cases[] = {
      {"?count=1", totals},
      {"?count=yes", totals},
      {"?count=0", ""},
      {"?count=false", ""},
      {"?count=", ""},
      {"?unlifted=1&count=1", R"({"unlifted":["blk_1"]})"},
      {"?unlifted=true", R"({"unlifted":["blk_1"]})"},
  };
  for (const auto& c : cases) {
    Answer a = svc.get_tagged(std::string("/api/projects/p1/tasks") + c.query, *tag);
    if (c.want.empty()) {
      EXPECT_EQ(a.status, 304u) << c.query;
      continue;
    }
    EXPECT_EQ(text_of(a), "200 " + c.want) << c.query;
    EXPECT_FALSE(a.header("etag")) << c.query;
  }

  // A task changed: a new tag, the old one no longer holds, and the count
  // moves at once though it was just answered.
  Answer patched = svc.call("PATCH", "/api/projects/p1/c/tasks/task_004", R"({"fields":{"status":"done"}})");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  Answer after = svc.get_tagged("/api/projects/p1/tasks", *tag);
  ASSERT_EQ(after.status, 200u) << after.body;
  ASSERT_TRUE(is_weak_tag(after.header("etag")));
  EXPECT_NE(after.header("etag"), tag);
  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/p1/tasks?count=1")),
            R"(200 {"total":7,"done":2,"nextIndex":0,"currentStep":0})");

  // Ticks and the current step live in state.json, written here as another
  // program would: the tag sees the file change.
  const std::string second = *after.header("etag");
  const fs::path dir = svc.home.root() / "p1";
  testing::write_file(dir / "state.json",
                      R"({"currentStep":1,"checks":{"blk_1":true,"blk_2:0":true,"blk_2:1":false}})");
  Answer ticked = svc.get_tagged("/api/projects/p1/tasks", second);
  ASSERT_EQ(ticked.status, 200u) << ticked.body;
  EXPECT_NE(ticked.header("etag"), second);
  const json::Value t = ticked.json();
  EXPECT_EQ(num(t, "done"), 4);
  EXPECT_EQ(num(t, "nextIndex"), 2);
  EXPECT_EQ(num(t, "currentStep"), 1);
  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/p1/tasks?count=1")),
            R"(200 {"total":7,"done":4,"nextIndex":2,"currentStep":1})");

  // The task block lifted into a record of its own: no block is left
  // unlifted, and the record anchored to it is not counted twice.
  ASSERT_EQ(text_of(svc.call("POST", "/api/projects/p1/tasks/migrate")), R"(200 {"lifted":1})");
  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/p1/tasks?unlifted=1")), R"(200 {"unlifted":[]})");
  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/p1/tasks?count=1")),
            R"(200 {"total":7,"done":4,"nextIndex":2,"currentStep":1})");
  EXPECT_EQ(num(svc.get_tagged("/api/projects/p1/tasks").json(), "total"), 7);

  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/nope/tasks")), R"(404 {"error":"no such project: nope"})");
  // The switches are text of the route's record: any value decodes, and
  // only a key given twice is refused, before the project is looked at.
  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/p1/tasks?count=yes&Count=0")),
            R"(200 {"total":7,"done":4,"nextIndex":2,"currentStep":1})");
  auto twice = svc.call("GET", "/api/projects/nope/tasks?count=1&count=1");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `count`");
}

// A project that keeps its tasks in Asana: what it still lacks is said,
// for the list and the count alike; once linked it lists its own store;
// its list never carries a tag.
TEST(TaskListOverHttp, AsanaProjectsSayWhatTheyLack) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}, {"ASANA_TOKEN", "asana-token"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  struct Case {
    const char* id;
    const char* asana;  // the meta's asana member, or none
    const char* want;
  } cases[] = {
      {"a1", nullptr,
       "project 'a1' is configured for the asana task backend but has no Asana workspace/project configured yet — "
       "set it in Settings → Integrations → Asana"},
      {"a2", R"({"workspaceGid":"12"})",
       "project 'a2' has an Asana workspace configured but no linked Asana project yet — run the connect step (POST "
       "/api/projects/a2/asana/connect) to create or link one before using tasks"},
      // Fully linked: its tasks are read from its own store.
      {"a3", R"({"workspaceGid":"12","projectGid":"34"})", nullptr},
  };
  for (const auto& c : cases) {
    std::string meta = std::string(R"({"meta":{"id":")") + c.id + R"(","title":"A","taskBackend":"asana")";
    if (c.asana) meta += std::string(R"(,"asana":)") + c.asana;
    testing::write_file(root / c.id / "project.json", meta + "}}\n");
    const std::string want =
        c.want ? "400 " + json::write(json::Value(json::Object{{"error", c.want}}))
               : std::string(R"(200 {"total":0,"done":0,"nextIndex":null,"currentStep":0})");
    for (const char* q : {"?count=1", ""}) {
      Answer a = svc.get_tagged(std::string("/api/projects/") + c.id + "/tasks" + q, "*");
      if (c.want || *q) EXPECT_EQ(text_of(a), want) << c.id << q;
      else EXPECT_EQ(a.status, 200u) << c.id << a.body;
      EXPECT_FALSE(a.header("etag")) << c.id << q;
    }
  }
}

TEST_P(TaskListLayouts, TaskStatesAndPlanningCounts) {
  Served svc(layout_env());
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_planned_project(svc);

  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/p1/tasks/states")),
            R"(200 {"states":{"task_001":{"ready":false,"blockedBy":["task_004"]},)"
            R"("task_002":{"derivedStatus":"doing","done":1,"total":2,"ready":false,"blockedBy":[]},)"
            R"("task_003":{"ready":false,"blockedBy":[]},"task_004":{"ready":true,"blockedBy":[]}}})");

  Answer planning = svc.get_tagged("/api/projects/p1/planning");
  ASSERT_EQ(planning.status, 200u) << planning.body;
  const json::Value p = planning.json();
  EXPECT_EQ(json::write(*p.find("tasks")), R"({"todo":3,"doing":0,"blocked":0,"review":0,"done":1,"total":4})");
  EXPECT_EQ(json::write(*p.find("scope")), R"({"raw":0,"consolidated":0,"total":0})");
  EXPECT_EQ(json::write(*p.find("prd")), R"({"open":false,"approved":0,"total":0})");
  EXPECT_EQ(json::write(*p.find("technology")), R"({"proposed":0,"approved":0,"rejected":0})");
  const json::Value* b = p.find("brainstorm");
  ASSERT_TRUE(b) << planning.body;
  EXPECT_EQ(json::write(*b->find("complete")), "false");
  std::vector<std::string> rounds;
  for (const auto& r : b->find("rounds")->as_array())
    rounds.push_back(str(r, "id") + "=" + std::to_string(num(r, "total")));
  EXPECT_EQ(rounds,
            (std::vector<std::string>{"users-workflows=0", "data-state=0", "edge-cases=0", "success-criteria=0"}));

  // The epic's last task done: the epic is done, and what waited on that
  // task is free; the other statuses count where they belong.
  ASSERT_EQ(svc.call("PATCH", "/api/projects/p1/c/tasks/task_004", R"({"fields":{"status":"done"}})").status, 200u);
  ASSERT_EQ(svc.call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"fields":{"status":"review"}})").status, 200u);
  EXPECT_EQ(text_of(svc.get_tagged("/api/projects/p1/tasks/states")),
            R"(200 {"states":{"task_001":{"ready":false,"blockedBy":[]},)"
            R"("task_002":{"derivedStatus":"done","done":2,"total":2,"ready":false,"blockedBy":[]},)"
            R"("task_003":{"ready":false,"blockedBy":[]},"task_004":{"ready":false,"blockedBy":[]}}})");
  EXPECT_EQ(json::write(*svc.get_tagged("/api/projects/p1/planning").json().find("tasks")),
            R"({"todo":1,"doing":0,"blocked":0,"review":1,"done":2,"total":4})");

  // A dependency on another project's task holds until that task is done
  // there.
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p2","title":"P2"})").status, 200u);
  ASSERT_EQ(svc.call("POST", "/api/projects/p2/c/tasks", R"({"title":"Elsewhere"})").status, 200u);
  Answer cross = svc.call("POST", "/api/projects/p1/c/outline_edges",
                          R"({"fields":{"from":"task_001","to":"task_001","toProject":"p2"}})");
  ASSERT_EQ(cross.status, 200u) << cross.body;
  ASSERT_EQ(svc.call("PATCH", "/api/projects/p1/c/tasks/task_001", R"({"fields":{"status":"todo"}})").status, 200u);
  EXPECT_EQ(json::write(*svc.get_tagged("/api/projects/p1/tasks/states").json().find("states")->find("task_001")),
            R"({"ready":false,"blockedBy":["p2:task_001"]})");
  ASSERT_EQ(svc.call("PATCH", "/api/projects/p2/c/tasks/task_001", R"({"fields":{"status":"done"}})").status, 200u);
  EXPECT_EQ(json::write(*svc.get_tagged("/api/projects/p1/tasks/states").json().find("states")->find("task_001")),
            R"({"ready":true,"blockedBy":[]})");
  // A task the other project no longer has holds nothing on the task tree's
  // route; the epic's record in the collection reads the same derived status.
  ASSERT_EQ(svc.call("POST", "/api/projects/p2/c/tasks", R"({"title":"Dropped later"})").status, 200u);
  Answer gone = svc.call("POST", "/api/projects/p1/c/outline_edges",
                         R"({"fields":{"from":"task_002","to":"task_002","toProject":"p2"}})");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  Answer dropped = svc.call("DELETE", "/api/projects/p2/c/tasks/task_002");
  ASSERT_EQ(dropped.status, 200u) << dropped.body;
  ASSERT_EQ(svc.call("PATCH", "/api/projects/p1/c/tasks/task_004", R"({"fields":{"status":"todo"}})").status, 200u);
  EXPECT_EQ(json::write(*svc.get_tagged("/api/projects/p1/tasks/states").json().find("states")->find("task_002")),
            R"({"derivedStatus":"doing","done":1,"total":2,"ready":false,"blockedBy":[]})");
  Answer epic = svc.call("GET", "/api/projects/p1/c/tasks/task_002");
  ASSERT_EQ(epic.status, 200u) << epic.body;
  const json::Value epic_body = epic.json();
  const json::Value* record = epic_body.find("record");
  ASSERT_TRUE(record) << epic.body;
  EXPECT_EQ(str(*record, "derivedStatus"), "doing") << epic.body;
  EXPECT_EQ(json::write(*record->find("rollup")), R"({"done":1,"total":2})");

  // Every planning collection counted by status.
  const char* records[][2] = {
      {"scope", R"({"title":"Offline","fields":{"status":"consolidated"}})"},
      {"scope", R"({"title":"Sync"})"},
      {"prd", R"({"title":"Goals","fields":{"status":"approved"}})"},
      {"technology", R"({"title":"Workers","fields":{"layer":"hosting"}})"},
      {"brainstorm", R"({"title":"Who?","fields":{"round":"users-workflows"}})"},
      {"brainstorm", R"({"title":"What breaks?","fields":{"round":"edge-cases","status":"resolved"}})"},
  };
  for (const auto& r : records) {
    Answer a = svc.call("POST", std::string("/api/projects/p1/c/") + r[0], r[1]);
    EXPECT_EQ(a.status, 200u) << r[0] << " " << a.body;
  }
  const json::Value counted = svc.get_tagged("/api/projects/p1/planning").json();
  EXPECT_EQ(json::write(*counted.find("scope")), R"({"raw":1,"consolidated":1,"total":2})");
  EXPECT_EQ(json::write(*counted.find("prd")), R"({"open":true,"approved":1,"total":1})");
  EXPECT_EQ(json::write(*counted.find("technology")), R"({"proposed":1,"approved":0,"rejected":0})");
  EXPECT_EQ(
      json::write(*counted.find("brainstorm")),
      R"({"open":1,"resolved":1,"deferred":0,"total":2,"complete":false,"rounds":[)"
      R"({"id":"users-workflows","label":"Users & workflows","open":1,"resolved":0,"deferred":0,"total":1},)"
      R"({"id":"data-state","label":"Data & state","open":0,"resolved":0,"deferred":0,"total":0},)"
      R"({"id":"edge-cases","label":"Edge cases & failure modes","open":0,"resolved":1,"deferred":0,"total":1},)"
      R"({"id":"success-criteria","label":"Success criteria & non-goals","open":0,"resolved":0,"deferred":0,"total":0}]})");

  if (GetParam()) {
    // The person's brainstorming questions count beside the document's,
    // never in its rounds; one lifted from a brainstorm record counts once.
    auto question = [](const std::string& id, const std::string& members) {
      return R"({"id":")" + id + R"(","title":"q","fields":{"id":")" + id + R"(","title":"q",)" + members +
             R"(,"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"},"origin":"authored",)"
             R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";
    };
    const fs::path asked = svc.home.root() / "p1" / "records" / "ask_questions.json";
    testing::write_file(
        asked, R"({"next":4,"records":[)" + question("q1", R"("status":"dismissed","type":"brainstorming")") + "," +
                   question("q2", R"("status":"open","type":"brainstorming","source":"brainstorm:bq_001")") + "," +
                   question("q3", R"("status":"open","type":"decision")") + "," +
                   question("q4", R"("status":"answered","type":"brainstorming")") + "]}");
    const json::Value with_inbox = svc.get_tagged("/api/projects/p1/planning").json();
    const json::Value* bs = with_inbox.find("brainstorm");
    ASSERT_TRUE(bs) << json::write(with_inbox);
    EXPECT_TRUE(json::write(*bs).starts_with(R"({"open":1,"resolved":2,"deferred":1,"total":4,"complete":false,)"))
        << json::write(*bs);
    EXPECT_EQ(num(bs->find("rounds")->as_array()[0], "total"), 1);
    // An inbox that does not read fails the count with the loader's sentence.
    testing::write_file(asked, "{not json");
    Answer broken = svc.get_tagged("/api/projects/p1/planning");
    EXPECT_EQ(broken.status, 400u) << broken.body;
    EXPECT_NE(str(broken.json(), "error").find("ask_questions.json"), std::string::npos) << broken.body;
  }

  for (const char* route : {"/api/projects/nope/planning", "/api/projects/nope/tasks/states"})
    EXPECT_EQ(text_of(svc.get_tagged(route)), R"(404 {"error":"no such project: nope"})") << route;
}

INSTANTIATE_TEST_SUITE_P(Layouts, TaskListLayouts, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Plain" : "FolderStore"); });

// Eight clients poll the list (four sending back their tag, four the
// count) while four add tasks and mark them done; what an answer says is
// never older than the writes answered before it was asked. Then kivd is
// killed: tasks.json parses and holds every task a client was told of.
TEST(TaskListOverHttp, PollsNeverStaleWhileWrittenThenKilled) {
  Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  std::set<std::string> acknowledged;
  std::atomic<std::int64_t> created = 0, finished = 0;
  std::atomic<int> stale = 0, answered_304 = 0, polls = 0;
  std::mutex mu;
  std::string first_stale;
  {
    Child k(home, args, {{"MACHINE_TOKEN", kToken}, {"REZ_STORE_FORMAT", "1"}});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    const Fields token = {{"x-rez-token", kToken}};
    auto made = request(port, "POST", "/api/projects", "127.0.0.1", token, R"({"id":"p1","title":"P1"})");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200u) << made->body;

    auto note_stale = [&](const std::string& what) {
      ++stale;
      std::lock_guard lk(mu);
      if (first_stale.empty()) first_stale = what;
    };
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          auto a = request(port, "POST", "/api/projects/p1/c/tasks", "127.0.0.1", token,
                           R"({"title":"w)" + std::to_string(c) + "-" + std::to_string(i) + R"("})");
          if (!a) return;  // the service is gone
          if (a->status != 200) continue;
          const json::Value answer = a->json();
          const json::Value* rec = answer.find("record");
          const json::Value* rid = rec ? rec->find("id") : nullptr;
          if (!rid || !rid->is_string()) continue;
          const std::string id = rid->as_string();
          {
            std::lock_guard lk(mu);
            acknowledged.insert(id);
          }
          ++created;
          auto p = request(port, "PATCH", "/api/projects/p1/c/tasks/" + id, "127.0.0.1", token,
                           R"({"fields":{"status":"done"}})");
          if (!p) return;
          if (p->status == 200) ++finished;
          // A pause now and then, so the pollers' tags also meet quiet spells.
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
    for (int c = 0; c < 8; ++c)
      threads.emplace_back([&, c] {
        const bool counting = c % 2 == 1;
        std::string tag;
        std::int64_t seen_total = -1, seen_done = -1;  // what the tag's body said
        while (!stop) {
          // Writes answered before this poll is asked.
          const std::int64_t want_done = finished.load(), want_total = created.load();
          Fields h = token;
          if (!counting && !tag.empty()) h.emplace_back("if-none-match", tag);
          auto a = request(port, "GET", counting ? "/api/projects/p1/tasks?count=1" : "/api/projects/p1/tasks",
                           "127.0.0.1", h);
          if (!a) return;
          ++polls;
          std::int64_t total = seen_total, done = seen_done;
          if (a->status == 304) {
            ++answered_304;
          } else if (a->status == 200) {
            const json::Value v = a->json();
            total = num(v, "total");
            done = num(v, "done");
            if (!counting) {
              tag = a->header("etag").value_or("");
              seen_total = total;
              seen_done = done;
            }
          } else {
            note_stale("status " + std::to_string(a->status) + " " + a->body);
            continue;
          }
          if (total < want_total || done < want_done)
            note_stale(std::string(a->status == 304 ? "304"
                                   : counting       ? "count"
                                                    : "list") +
                       ": total " + std::to_string(total) + " of " + std::to_string(want_total) + ", done " +
                       std::to_string(done) + " of " + std::to_string(want_done));
        }
      });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (created.load() < 150 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(created.load(), 150) << "the writers were not answered in time";
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    stop = true;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(stale.load(), 0) << first_stale;
  EXPECT_GT(polls.load(), 0);

  auto doc = json::parse(testing::read_file(home.root() / "p1" / "tasks.json"));
  ASSERT_TRUE(doc) << "tasks.json does not parse";
  std::set<std::string> stored;
  for (const auto& t : doc->find("tasks")->as_array()) stored.insert(t.find("id")->as_string());
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id << " was answered but is gone";
}

}  // namespace
}  // namespace rez
