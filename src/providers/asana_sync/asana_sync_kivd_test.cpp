// A project's Asana routes through the real kivd over HTTP, against a
// loopback stand-in for Asana's API that keeps what it was asked: the
// refusals that need no call, then link, preview, import, pull and push,
// and the task writes of an Asana project, a seat's start on one among them
// (the fake agent of the seat tests stands in for the agent program).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

std::string text_of(const Answer& a) { return std::to_string(a.status) + " " + a.body; }
std::string error_answer(unsigned status, const std::string& sentence) {
  return std::to_string(status) + " " + json::write(json::Value(json::Object{{"error", sentence}}));
}

// A project written as the service keeps it (plain layout).
void write_project(const fs::path& root, const std::string& id, const std::string& more) {
  testing::write_file(root / id / "project.json",
                      R"({"meta":{"id":")" + id + R"(","title":"Shop )" + id + "\"" + more + "}}\n");
}

// Asana as far as these routes use it: one project 900 with the tasks
// Design (101, its subtask 103 "Sketch" done) and Build (102, done).
class FakeAsana {
 public:
  FakeAsana()
      : stub([this](const testing::HttpStub::Seen& s) { return answer(s); }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(stub.port()); }
  void rename_design(const std::string& name, bool completed) {
    std::lock_guard lk(mu);
    design = name;
    design_done = completed;
  }
  // Project 900's task list as Asana answers it, in place of the two above.
  void list_tasks(std::string tasks) {
    std::lock_guard lk(mu);
    listing = std::move(tasks);
  }
  // The next `n` requests answered 429, asking to wait `after` seconds.
  void throttle(int n, std::string after) {
    std::lock_guard lk(mu);
    throttled = n;
    retry_after = std::move(after);
  }
  // Project 900's listing given in pages of two tasks.
  void paged(bool on) {
    std::lock_guard lk(mu);
    pages = on;
  }
  // "METHOD target" answered 404 from now on.
  void refuse(std::string call) {
    std::lock_guard lk(mu);
    refused.insert(std::move(call));
  }
  // "METHOD target" of every request, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& s : stub.seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  testing::HttpStub stub;

 private:
  testing::HttpStub::Reply answer(const testing::HttpStub::Seen& s) {
    std::lock_guard lk(mu);
    auto data = [](const std::string& v) { return testing::HttpStub::Reply{200, "application/json", R"({"data":)" + v + "}"}; };
    if (s.header("authorization") != "Bearer tok-1") return {401, "application/json", R"({"errors":[{"message":"Not Authorized"}]})", "Unauthorized"};
    if (throttled > 0) {
      --throttled;
      return {429, "application/json", R"({"errors":[{"message":"Slow down"}]})", "Too Many Requests",
              {{"Retry-After", retry_after}}};
    }
    if (pages && s.method == "GET" && s.target.starts_with("/projects/900/tasks?opt_fields=") && listing) {
      const auto all = json::parse(*listing);
      const auto& items = all->as_array();
      const auto at = s.target.find("&offset=");
      const std::size_t from = at == std::string::npos ? 0 : std::stoul(s.target.substr(at + 8));
      json::Array page;
      for (std::size_t i = from; i < items.size() && i < from + 2; ++i) page.push_back(items[i]);
      json::Value next = from + 2 < items.size() ? json::Value(json::Object{{"offset", std::to_string(from + 2)}})
                                                 : json::Value();
      return {200, "application/json", json::write(json::Value(json::Object{{"data", json::Value(std::move(page))},
                                                                            {"next_page", std::move(next)}}))};
    }
    if (refused.contains(s.method + " " + s.target))
      return {404, "application/json", R"({"errors":[{"message":"Not Found"}]})", "Not Found"};
    if (s.method == "POST" && s.target == "/projects") return data(R"({"gid":"900","name":"x"})");
    if (s.method == "GET" && s.target.starts_with("/projects/900/tasks?opt_fields=") && listing) return data(*listing);
    if (s.method == "GET" && s.target.starts_with("/projects/900/tasks?opt_fields="))
      return data(R"([{"gid":"101","name":")" + design + R"(","notes":"","completed":)" +
                  (design_done ? "true" : "false") +
                  R"(,"parent":null},{"gid":"102","name":"Build","notes":"from asana","completed":true,"parent":null},)"
                  R"({"gid":"103","name":"Sketch","completed":true,"parent":{"gid":"101"}}])");
    if (s.method == "GET" && s.target.starts_with("/tasks/101/subtasks"))
      return data(R"([{"gid":"103","name":"Sketch","completed":true}])");
    if (s.method == "GET" && s.target.starts_with("/tasks/")) return data("[]");
    if (s.method == "PUT" && s.target.starts_with("/tasks/")) return data(R"({"gid":")" + s.target.substr(7) + "\"}");
    if (s.method == "POST" && s.target == "/tasks") return data(R"({"gid":")" + std::to_string(500 + made++) + "\"}");
    if (s.method == "POST" && s.target.ends_with("/subtasks")) return data(R"({"gid":")" + std::to_string(600 + made++) + "\"}");
    if (s.method == "DELETE" && s.target.starts_with("/tasks/")) return data("{}");
    return {404, "application/json", R"({"errors":[{"message":"Not Found"}]})", "Not Found"};
  }
  mutable std::mutex mu;
  std::string design = "Design";
  bool design_done = false;
  int made = 0;
  std::optional<std::string> listing;
  std::set<std::string> refused;
  int throttled = 0;
  std::string retry_after;
  bool pages = false;
};

// The fake Asana and a kivd with the token, over a project `id` linked to
// Asana project 900.
struct LinkedRig {
  explicit LinkedRig(const std::string& id) {
    write_project(svc.home.root(), id, R"(,"asana":{"workspaceGid":"77","projectGid":"900"})");
  }
  FakeAsana asana;
  Served svc{std::map<std::string, std::string>{
      {"REZ_STORE_FORMAT", "1"}, {"ASANA_TOKEN", "tok-1"}, {"REZ_ASANA_BASE", asana.base()}}};
};

// Everything refused before Asana is asked, on a machine without the token:
// the link routes' sentences and the task backend's, in their order.
TEST(AsanaOverHttp, RefusalsComeBeforeAnyCall) {
  FakeAsana asana;
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}, {"REZ_ASANA_BASE", asana.base()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  write_project(root, "none", "");
  write_project(root, "ws", R"(,"asana":{"workspaceGid":"77"})");
  write_project(root, "linked", R"(,"asana":{"workspaceGid":"77","projectGid":"900"})");

  const std::string unlinked = "has no linked Asana project — run connect first";
  const std::string no_token = "no ASANA_TOKEN secret is set — add it in Settings → Integrations";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    std::string want;
  } cases[] = {
      {"POST", "/api/projects/none/asana/pull", "", error_answer(400, "project 'none' " + unlinked)},
      {"POST", "/api/projects/none/asana/push", "", error_answer(400, "project 'none' " + unlinked)},
      {"GET", "/api/projects/none/asana/import/preview", "", error_answer(400, "project 'none' " + unlinked)},
      {"POST", "/api/projects/none/asana/import", R"({"taskGids":["1"]})",
       error_answer(400, "project 'none' " + unlinked)},
      {"POST", "/api/projects/ws/asana/pull", "", error_answer(400, "project 'ws' " + unlinked)},
      {"POST", "/api/projects/none/asana/connect", "",
       error_answer(400, "project 'none' has no Asana workspace configured yet")},
      {"POST", "/api/projects/ws/asana/connect", "", error_answer(400, no_token)},
      {"POST", "/api/projects/linked/asana/pull", "", error_answer(400, no_token)},
      {"POST", "/api/projects/linked/asana/push", "", error_answer(400, no_token)},
      {"GET", "/api/projects/linked/asana/import/preview", "", error_answer(400, no_token)},
      // An empty list is refused before the project is even read.
      {"POST", "/api/projects/zz/asana/import", R"({"taskGids":[]})",
       error_answer(400, "taskGids must name at least one asana task to import")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(svc.call(c.method, c.target, c.body)), c.want) << c.method << " " << c.target;
  // A project that does not exist is the loader's 400, not a 404.
  for (const char* target : {"/api/projects/zz/asana/connect", "/api/projects/zz/asana/pull"}) {
    Answer a = svc.call("POST", target);
    EXPECT_EQ(a.status, 400u) << target << " " << a.body;
    EXPECT_NE(str(a.json(), "error"), "") << a.body;
  }
  EXPECT_EQ(svc.call("POST", "/api/projects/linked/asana/import", R"({"gids":["1"]})").status, 422u);
  EXPECT_TRUE(asana.asked().empty());

  // The task routes ask the project's task backend: its workspace, then its
  // linked project, then the token; a project kept here needs none.
  write_project(root, "t1", R"(,"taskBackend":"asana")");
  write_project(root, "t2", R"(,"taskBackend":"asana","asana":{"workspaceGid":"77","projectGid":"900"})");
  write_project(root, "t3", R"(,"taskBackend":"internal")");
  EXPECT_EQ(text_of(svc.call("GET", "/api/projects/t1/tasks?count=1")),
            error_answer(400,
                         "project 't1' is configured for the asana task backend but has no Asana workspace/project "
                         "configured yet — set it in Settings → Integrations → Asana"));
  EXPECT_EQ(text_of(svc.call("GET", "/api/projects/t2/tasks?count=1")),
            error_answer(400, "project 't2' is configured for the asana task backend but " + no_token));
  EXPECT_EQ(svc.call("GET", "/api/projects/t3/tasks?count=1").status, 200u);
  svc.stop();

  // The environment alone is enough for the token.
  Served with_env(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}, {"ASANA_TOKEN", "tok-1"}});
  ASSERT_TRUE(with_env.healthy) << with_env.k.err();
  write_project(with_env.home.root(), "t2",
                R"(,"taskBackend":"asana","asana":{"workspaceGid":"77","projectGid":"900"})");
  EXPECT_EQ(text_of(with_env.call("GET", "/api/projects/t2/tasks?count=1")),
            R"(200 {"total":0,"done":0,"nextIndex":null,"currentStep":0})");
}

// The token goes over plain http only to this machine.
TEST(AsanaOverHttp, PlainHttpElsewhereIsRefused) {
  Served svc(std::map<std::string, std::string>{
      {"REZ_STORE_FORMAT", "1"}, {"ASANA_TOKEN", "tok-1"}, {"REZ_ASANA_BASE", "http://asana.example.com/api/1.0"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  write_project(svc.home.root(), "ws", R"(,"asana":{"workspaceGid":"77"})");
  Answer a = svc.call("POST", "/api/projects/ws/asana/connect");
  EXPECT_EQ(a.status, 400u) << a.body;
  EXPECT_NE(str(a.json(), "error").find("use https"), std::string::npos) << a.body;
}

json::Value tasks_file(const fs::path& root, const std::string& id) {
  auto v = json::parse(testing::read_file(root / id / "tasks.json"));
  return v ? *v : json::Value();
}
const json::Value* task_titled(const json::Value& file, const std::string& title) {
  for (const auto& t : member(file, "tasks").as_array())
    if (str(t, "title") == title) return &t;
  return nullptr;
}

TEST(AsanaOverHttp, LinkPreviewImportPullPush) {
  FakeAsana asana;
  Served svc(std::map<std::string, std::string>{
      {"REZ_STORE_FORMAT", "1"}, {"ASANA_TOKEN", "tok-1"}, {"REZ_ASANA_BASE", asana.base()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  write_project(root, "p", R"(,"asana":{"workspaceGid":"77"})");

  // Connect makes the Asana project once and keeps its gid.
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/connect")),
            R"(200 {"ok":true,"projectGid":"900","created":true})");
  ASSERT_EQ(asana.stub.seen().size(), 1u);
  EXPECT_EQ(asana.stub.seen()[0].body, R"({"data":{"name":"Shop p","workspace":"77"}})");
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/connect")),
            R"(200 {"ok":true,"projectGid":"900","created":false})");
  EXPECT_EQ(asana.asked().size(), 1u);
  auto doc = json::parse(testing::read_file(root / "p" / "project.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::write(member(member(*doc, "meta"), "asana")), R"({"workspaceGid":"77","projectGid":"900"})");

  // Preview: the top-level tasks, nothing written.
  const std::string preview_before =
      R"(200 [{"gid":"101","name":"Design","completed":false,"alreadyImported":false},)"
      R"({"gid":"102","name":"Build","completed":true,"alreadyImported":false}])";
  EXPECT_EQ(text_of(svc.call("GET", "/api/projects/p/asana/import/preview")), preview_before);
  EXPECT_EQ(text_of(svc.call("GET", "/api/projects/p/asana/import/preview")), preview_before);

  // Import takes exactly the named gids, subtasks folded onto the checklist.
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/import", R"({"taskGids":["101","555","../x"]})")),
            R"(200 {"imported":1,"skipped":[{"title":"555","reason":"not a task in the linked Asana project"},)"
            R"({"title":"../x","reason":"not a task in the linked Asana project"}]})");
  for (const auto& a : asana.asked()) EXPECT_EQ(a.find(".."), std::string::npos) << a;
  json::Value file = tasks_file(root, "p");
  const json::Value* design = task_titled(file, "Design");
  ASSERT_NE(design, nullptr) << json::write(file);
  EXPECT_EQ(json::write(member(*design, "externalRef")), R"({"provider":"asana","id":"101"})");
  EXPECT_EQ(str(*design, "origin"), "imported");
  EXPECT_EQ(json::write(member(*design, "checklist")), R"([{"id":"chk_101_0","text":"Sketch","done":true}])");
  EXPECT_NE(text_of(svc.call("GET", "/api/projects/p/asana/import/preview"))
                .find(R"({"gid":"101","name":"Design","completed":false,"alreadyImported":true})"),
            std::string::npos);
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/import", R"({"taskGids":["101"]})")),
            R"(200 {"imported":0,"skipped":[{"title":"Design","reason":"already imported"}]})");

  // Pull: the linked task takes Asana's title and completion, the unknown one
  // is made, the subtask stays a checklist line.
  asana.rename_design("Design v2", true);
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/pull")), R"(200 {"created":1,"updated":1,"failed":[]})");
  file = tasks_file(root, "p");
  ASSERT_NE(task_titled(file, "Design v2"), nullptr) << json::write(file);
  EXPECT_EQ(str(*task_titled(file, "Design v2"), "status"), "done");
  ASSERT_NE(task_titled(file, "Build"), nullptr) << json::write(file);
  EXPECT_EQ(str(*task_titled(file, "Build"), "body"), "from asana");
  EXPECT_EQ(task_titled(file, "Sketch"), nullptr) << json::write(file);
  EXPECT_EQ(member(file, "tasks").as_array().size(), 2u);
  // Every linked top-level task counts as updated, changed or not.
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/pull")), R"(200 {"created":0,"updated":2,"failed":[]})");

  // Push: linked tasks are updated (Design's checklist line, the twin of
  // subtask 103, with it), a task made here is made in Asana (its checklist
  // as subtasks) and keeps the gid Asana gave it, its line the subtask's.
  ASSERT_EQ(svc.call("POST", "/api/projects/p/c/tasks", R"({"title":"Local","fields":{"checklist":[{"id":"c1","text":"one","done":false}]}})").status, 200u);
  // The requests after the first `from` of them.
  auto asked_since = [&](std::size_t from) {
    std::vector<std::string> all = asana.asked();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  const std::size_t before = asana.asked().size();
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/push")), R"(200 {"pushed":3,"failed":[]})");
  std::vector<std::string> pushed = asked_since(before);
  // A line a pull brought has no twin yet: it is matched by its text among
  // the task's subtasks (Sketch is 103), never made again.
  EXPECT_EQ(pushed, (std::vector<std::string>{"PUT /tasks/101", "GET /tasks/101/subtasks?opt_fields=name,completed",
                                              "PUT /tasks/103", "PUT /tasks/102", "POST /tasks",
                                              "GET /tasks/500/subtasks?opt_fields=name,completed",
                                              "POST /tasks/500/subtasks"}));
  file = tasks_file(root, "p");
  ASSERT_NE(task_titled(file, "Local"), nullptr);
  EXPECT_EQ(json::write(member(*task_titled(file, "Local"), "externalRef")), R"({"provider":"asana","id":"500"})");
  EXPECT_EQ(json::write(member(*task_titled(file, "Local"), "checklist")),
            R"([{"id":"asana:601","text":"one","done":false}])");
  const std::size_t again = asana.asked().size();
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/push")), R"(200 {"pushed":3,"failed":[]})");
  pushed = asked_since(again);
  // Nothing is made twice: every line has its twin now.
  EXPECT_EQ(pushed, (std::vector<std::string>{"PUT /tasks/101", "PUT /tasks/103", "PUT /tasks/102", "PUT /tasks/500",
                                              "PUT /tasks/601"}));
  // A pull keeps a line keyed by its subtask's gid as that subtask's twin.
  ASSERT_EQ(svc.call("POST", "/api/projects/p/asana/pull").status, 200u);
  file = tasks_file(root, "p");
  ASSERT_NE(task_titled(file, "Design v2"), nullptr) << json::write(file);
  EXPECT_EQ(json::write(member(*task_titled(file, "Design v2"), "checklist")),
            R"([{"id":"asana:103","text":"Sketch","done":true}])");

  // Every exchange is in the project's changelog, the preview's excepted.
  const std::string log = svc.call("GET", "/api/projects/p/changelog").body;
  for (const char* tool : {"asana_connect", "asana_import", "asana_pull", "asana_push"})
    EXPECT_NE(log.find(tool), std::string::npos) << tool << " " << log;
}

// A linked task's checklist is its Asana subtasks: a line with a twin updates
// it, a new line makes a subtask and is keyed by its gid from then on, and a
// line Asana refuses fails the task with the line's name.
TEST(AsanaOverHttp, ALinkedTasksChecklistIsItsSubtasks) {
  LinkedRig rig("p");
  auto& [asana, svc] = rig;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  ASSERT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/import", R"({"taskGids":["101"]})")),
            R"(200 {"imported":1,"skipped":[]})");
  json::Value file = tasks_file(root, "p");
  ASSERT_NE(task_titled(file, "Design"), nullptr) << json::write(file);
  const std::string id = str(*task_titled(file, "Design"), "id");
  Answer edited = svc.call("PATCH", "/api/projects/p/c/tasks/" + id,
                           R"({"fields":{"checklist":[{"id":"asana:103","text":"Sketch again","done":false},)"
                           R"({"id":"c2","text":"Review","done":true}]}})");
  ASSERT_EQ(edited.status, 200u) << edited.body;

  auto push_asks = [&](const std::string& want_report) {
    const std::size_t from = asana.asked().size();
    EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/push")), want_report);
    const auto& seen = asana.stub.seen();
    std::vector<std::string> out;
    for (std::size_t i = from; i < seen.size(); ++i) out.push_back(seen[i].method + " " + seen[i].target + " " + seen[i].body);
    return out;
  };
  const std::string task_body = R"({"data":{"name":"Design","notes":"","completed":false}})";
  EXPECT_EQ(push_asks(R"(200 {"pushed":1,"failed":[]})"),
            (std::vector<std::string>{"PUT /tasks/101 " + task_body,
                                      R"(PUT /tasks/103 {"data":{"name":"Sketch again","completed":false}})",
                                      "GET /tasks/101/subtasks?opt_fields=name,completed ",
                                      R"(POST /tasks/101/subtasks {"data":{"name":"Review","completed":true}})"}));
  file = tasks_file(root, "p");
  EXPECT_EQ(json::write(member(*task_titled(file, "Design"), "checklist")),
            R"([{"id":"asana:103","text":"Sketch again","done":false},{"id":"asana:600","text":"Review","done":true}])");
  EXPECT_TRUE(member(*task_titled(file, "Design"), "externalRef").is_object());

  // Again: both lines have twins, nothing is made.
  EXPECT_EQ(push_asks(R"(200 {"pushed":1,"failed":[]})"),
            (std::vector<std::string>{"PUT /tasks/101 " + task_body,
                                      R"(PUT /tasks/103 {"data":{"name":"Sketch again","completed":false}})",
                                      R"(PUT /tasks/600 {"data":{"name":"Review","completed":true}})"}));

  // A twin Asana no longer has fails the task, naming the line.
  asana.refuse("PUT /tasks/103");
  EXPECT_EQ(push_asks(R"(200 {"pushed":0,"failed":[{"taskId":")" + id +
                      R"(","title":"Design","reason":"checklist line 'Sketch again': asana PUT /tasks/103: Not Found"}]})")
                .size(),
            2u);
}

// A first pull makes a task of each top-level Asana task, its subtasks its
// checklist lines; a second makes nothing and counts both as updated.
TEST(AsanaOverHttp, PullMakesTasksWithTheirSubtasksAsChecklists) {
  LinkedRig rig("p");
  auto& [asana, svc] = rig;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  asana.list_tasks(R"([{"gid":"101","name":"Design","notes":"","completed":false,"parent":null},)"
                   R"({"gid":"103","name":"Sketch","completed":true,"parent":{"gid":"101"}},)"
                   R"({"gid":"104","name":"Review","completed":false,"parent":{"gid":"101"}},)"
                   R"({"gid":"102","name":"Build","notes":"","completed":false,"parent":null}])");
  // Asked to slow down twice, then the listing in pages of two.
  asana.paged(true);
  asana.throttle(2, " +0 ");
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/pull")), R"(200 {"created":2,"updated":0,"failed":[]})");
  const std::string listing = "GET /projects/900/tasks?opt_fields=name,notes,completed,parent";
  EXPECT_EQ(asana.asked(), (std::vector<std::string>{listing, listing, listing, listing + "&offset=2"}));
  json::Value file = tasks_file(root, "p");
  ASSERT_NE(task_titled(file, "Design"), nullptr) << json::write(file);
  EXPECT_EQ(json::write(member(*task_titled(file, "Design"), "checklist")),
            R"([{"id":"chk_101_0","text":"Sketch","done":true},{"id":"chk_101_1","text":"Review","done":false}])");
  const json::Value* none = task_titled(file, "Build")->find("checklist");  // an empty list is left out
  EXPECT_TRUE(!none || (none->is_array() && none->as_array().empty())) << json::write(file);
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/pull")), R"(200 {"created":0,"updated":2,"failed":[]})");
  EXPECT_EQ(member(tasks_file(root, "p"), "tasks").as_array().size(), 2u);

  // Six refusals in a row: the sixth is the answer, nothing is written.
  asana.throttle(6, "0");
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/p/asana/pull")),
            error_answer(400, "asana GET /projects/900/tasks?opt_fields=name,notes,completed,parent: Slow down"));
}

// Pull's second phase: a child a task of the project mirrors goes under its
// parent's task, shallow parents first; a parent that cannot hold it is
// re-kinded where the hierarchy allows, else the child is reported and left
// as it was. A child of a parent no task mirrors is left alone.
TEST(AsanaOverHttp, PullNestsMirroredChildrenUnderTheirParents) {
  LinkedRig rig("h");
  auto& [asana, svc] = rig;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  // The project's tasks: kind and the Asana gid each is linked to.
  std::string tasks;
  int n = 0;
  for (auto [title, kind, gid] : {std::tuple{"Epic A", "epic", "201"}, {"Story B", "story", "202"},
                                  {"Epic C", "epic", "203"}, {"Task D", "task", "204"},
                                  {"Task E", "task", "206"}, {"Task F", "task", "209"}, {"Task G", "task", "210"}}) {
    tasks += std::string(tasks.empty() ? "" : ",") + R"({"id":"task_00)" + std::to_string(++n) + R"(","title":")" +
             title + R"(","status":"todo","kind":")" + kind +
             R"(","createdAt":"2026-01-01T00:00:00Z","externalRef":{"provider":"asana","id":")" + gid + "\"}}";
  }
  testing::write_file(root / "h" / "tasks.json", R"({"tasks":[)" + tasks + R"(],"next":7,"migrated":[]})");
  auto t = [](const char* gid, const char* name, const char* parent) {
    return std::string(R"({"gid":")") + gid + R"(","name":")" + name + R"(","notes":"","completed":false,"parent":)" +
           (parent ? std::string(R"({"gid":")") + parent + "\"}" : std::string("null")) + "}";
  };
  // Deepest first in the listing: the order of the second phase is by depth.
  asana.list_tasks("[" + t("210", "Task G moved", "209") + "," + t("209", "Task F moved", "202") + "," +
                   t("201", "Epic A", nullptr) + "," + t("202", "Story B2", "201") + "," +
                   t("203", "Epic C moved", "201") + "," + t("204", "Task D moved", "999") + "," +
                   t("206", "Task E moved", "207") + "," + t("207", "Fresh", nullptr) + "," +
                   t("205", "Loose", "998") + "]");
  auto failure = [](const char* gid, const std::string& child, const std::string& parent, const std::string& kind) {
    return json::write(json::Value(json::Object{
        {"asanaGid", gid},
        {"reason", "asana nests this " + child + " under '" + parent + "' (a " + kind +
                       "), which REZ cannot hold — an epic is a root (no parent); a story's parent must be an epic; a "
                       "task's parent must be an epic or a story, or absent"}}));
  };
  // Updated: Epic A (top level), Story B2 under it, Task F under Story B2,
  // Task E under Fresh (made a story to hold it). Epic C cannot sit under
  // an epic; Task F, a task under a story, cannot become a story to hold
  // Task G.
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/h/asana/pull")),
            R"(200 {"created":1,"updated":4,"failed":[)" + failure("203", "epic", "Epic A", "epic") + "," +
                failure("210", "task", "Task F moved", "task") + "]}");
  json::Value file = tasks_file(root, "h");
  std::vector<std::string> rows;
  for (const auto& x : member(file, "tasks").as_array()) {
    const json::Value* parent = x.find("parent");
    rows.push_back(str(x, "id") + " " + str(x, "title") + " " + str(x, "kind") + " " +
                   (parent && parent->is_string() ? parent->as_string() : "-"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"task_001 Epic A epic -", "task_002 Story B2 story task_001",
                                            "task_003 Epic C epic -", "task_004 Task D task -",
                                            "task_005 Task E moved task task_008", "task_006 Task F moved task task_002",
                                            "task_007 Task G task -", "task_008 Fresh story -"}));
  EXPECT_NE(task_titled(file, "Fresh")->find("updatedAt"), nullptr);
  // The listing's children are the checklists: no subtask is asked for.
  for (const auto& asked : asana.asked()) EXPECT_EQ(asked.find("/subtasks"), std::string::npos) << asked;
}

// Push sends parents before their children, whatever the store's order, and
// makes a child new to Asana under its parent's Asana task.
TEST(AsanaOverHttp, PushSendsParentsFirstAndChildrenUnderThem) {
  LinkedRig rig("q");
  auto& [asana, svc] = rig;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  testing::write_file(root / "q" / "tasks.json",
                      R"({"tasks":[{"id":"task_001","title":"Leaf","status":"todo","kind":"task","parent":"task_002",)"
                      R"("createdAt":"2026-01-01T00:00:00Z"},{"id":"task_002","title":"Story","status":"todo",)"
                      R"("kind":"story","createdAt":"2026-01-01T00:00:00Z"}],"next":3,"migrated":[]})");
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/q/asana/push")), R"(200 {"pushed":2,"failed":[]})");
  std::vector<std::string> sent;
  for (const auto& s : asana.stub.seen()) sent.push_back(s.method + " " + s.target + " " + s.body);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(POST /tasks {"data":{"name":"Story","notes":"","completed":false,"projects":["900"]}})",
                      R"(POST /tasks/500/subtasks {"data":{"name":"Leaf","notes":"","completed":false}})"}));
  const json::Value file = tasks_file(root, "q");
  EXPECT_EQ(str(member(*task_titled(file, "Leaf"), "externalRef"), "id"), "601");
  EXPECT_EQ(str(member(*task_titled(file, "Story"), "externalRef"), "id"), "500");
}

// A project whose task backend is Asana: each task write lands here first and
// then goes to Asana; a write Asana refuses still stands, and a project
// kept here never reaches Asana.
TEST(AsanaOverHttp, TaskWritesOfAnAsanaProjectReachAsana) {
  FakeAsana asana;
  Served svc(std::map<std::string, std::string>{
      {"REZ_STORE_FORMAT", "1"}, {"ASANA_TOKEN", "tok-1"}, {"REZ_ASANA_BASE", asana.base()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  write_project(root, "m", R"(,"taskBackend":"asana","asana":{"workspaceGid":"77","projectGid":"900"})");
  write_project(root, "local", R"(,"asana":{"workspaceGid":"77","projectGid":"900"})");

  Answer made = svc.call("POST", "/api/projects/m/c/tasks", R"({"title":"Ship","body":"soon"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = str(member(made.json(), "record"), "id");
  ASSERT_FALSE(id.empty()) << made.body;
  ASSERT_EQ(asana.asked(), (std::vector<std::string>{"POST /tasks"}));
  auto sent = json::parse(asana.stub.seen()[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(str(member(*sent, "data"), "name"), "Ship");
  EXPECT_EQ(json::write(member(member(*sent, "data"), "projects")), R"(["900"])");
  json::Value file = tasks_file(root, "m");
  ASSERT_NE(task_titled(file, "Ship"), nullptr) << json::write(file);
  EXPECT_EQ(json::write(member(*task_titled(file, "Ship"), "externalRef")), R"({"provider":"asana","id":"500"})");

  ASSERT_EQ(svc.call("PATCH", "/api/projects/m/c/tasks/" + id, R"({"fields":{"status":"done"}})").status, 200u);
  ASSERT_EQ(asana.asked().size(), 2u);
  EXPECT_EQ(asana.asked()[1], "PUT /tasks/500");
  EXPECT_NE(asana.stub.seen()[1].body.find(R"("completed":true)"), std::string::npos) << asana.stub.seen()[1].body;

  // A new checklist line becomes a subtask in Asana; the write answers the
  // task as stored after it, the line keyed by its twin's gid.
  Answer lined = svc.call("PATCH", "/api/projects/m/c/tasks/" + id,
                          R"({"fields":{"checklist":[{"id":"c9","text":"Pack","done":false}]}})");
  ASSERT_EQ(lined.status, 200u) << lined.body;
  const json::Value stored = member(*task_titled(tasks_file(root, "m"), "Ship"), "checklist");
  ASSERT_TRUE(str(stored.as_array().at(0), "id").starts_with("asana:")) << json::write(stored);
  const json::Value answer = lined.json();
  const json::Value& view = answer.find("record") ? member(answer, "record") : answer;
  EXPECT_EQ(json::write(member(member(view, "fields"), "checklist")), json::write(stored)) << lined.body;

  ASSERT_EQ(svc.call("DELETE", "/api/projects/m/c/tasks/" + id).status, 200u);
  EXPECT_EQ(asana.asked().back(), "DELETE /tasks/500");
  EXPECT_EQ(task_titled(tasks_file(root, "m"), "Ship"), nullptr);

  // Kept here (internal backend), though linked: nothing goes to Asana.
  const std::size_t before = asana.asked().size();
  ASSERT_EQ(svc.call("POST", "/api/projects/local/c/tasks", R"({"title":"Here"})").status, 200u);
  EXPECT_EQ(asana.asked().size(), before);
}

// Asana refusing every call: the local writes stand all the same.
TEST(AsanaOverHttp, AnAsanaFailureLeavesTheLocalWrite) {
  testing::HttpStub down([](const testing::HttpStub::Seen&) {
    return testing::HttpStub::Reply{503, "application/json", R"({"errors":[{"message":"down"}]})", "Unavailable"};
  });
  Served svc(std::map<std::string, std::string>{
      {"REZ_STORE_FORMAT", "1"},
      {"ASANA_TOKEN", "tok-1"},
      {"REZ_ASANA_BASE", "http://127.0.0.1:" + std::to_string(down.port())}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  write_project(svc.home.root(), "m", R"(,"taskBackend":"asana","asana":{"workspaceGid":"77","projectGid":"900"})");
  Answer made = svc.call("POST", "/api/projects/m/c/tasks", R"({"title":"Ship"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(down.seen().size(), 1u);
  json::Value file = tasks_file(svc.home.root(), "m");
  ASSERT_NE(task_titled(file, "Ship"), nullptr) << json::write(file);
  EXPECT_TRUE(member(*task_titled(file, "Ship"), "externalRef").is_null());
  EXPECT_EQ(text_of(svc.call("POST", "/api/projects/m/asana/push")),
            R"(200 {"pushed":0,"failed":[{"taskId":")" + str(member(made.json(), "record"), "id") +
                R"(","title":"Ship","reason":"asana POST /tasks: down"}]})");
}

// A seat started on a task of an Asana project reads the task from the
// project's own task store and puts it under way there and in Asana, as a
// task write does; an Asana project not ready for Asana refuses the link
// with its backend's sentence and starts nothing.
TEST(AsanaOverHttp, ASeatsTaskOfAnAsanaProjectIsReadAndMovedHereAndInAsana) {
  FakeAsana asana;
  testing::TempDir tools;
  const fs::path bin = fake_agent::install(tools.path());
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"},
                                                {"ASANA_TOKEN", "tok-1"},
                                                {"REZ_ASANA_BASE", asana.base()},
                                                {"MACHINE_TOKEN", kToken},
                                                {"PATH", fake_agent::path_with(bin)},
                                                {"ANTHROPIC_API_KEY", "sk-test-0123456789abcdefghijKLMN"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  testing::write_file(svc.home.dir / "home" / ".claude.json", R"({"projects":{}})");
  write_project(root, "m", R"(,"taskBackend":"asana","asana":{"workspaceGid":"77","projectGid":"900"})");
  write_project(root, "bare", R"(,"taskBackend":"asana","asana":{"workspaceGid":"77"})");

  Answer made = svc.call("POST", "/api/projects/m/c/tasks", R"({"title":"Ship","fields":{"status":"todo"}})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = str(member(made.json(), "record"), "id");
  ASSERT_EQ(asana.asked(), (std::vector<std::string>{"POST /tasks"}));

  struct Refused {
    std::string body;
    unsigned status;
    std::string error;
  } refused[] = {
      {R"({"name":"tb","profile":"claude","projectId":"bare","taskId":")" + id + R"("})", 400,
       "project 'bare' has an Asana workspace configured but no linked Asana project yet — run the connect step "
       "(POST /api/projects/bare/asana/connect) to create or link one before using tasks"},
      {R"({"name":"tb","profile":"claude","projectId":"m","taskId":"t-none"})", 404,
       "no task 't-none' in project 'm': rez_tasks lists a project's tasks, GET /api/plans/m a plan's items"},
  };
  for (const auto& r : refused) {
    Answer a = svc.call("POST", "/api/agents", r.body);
    EXPECT_EQ(text_of(a), error_answer(r.status, r.error)) << r.body;
  }
  EXPECT_EQ(svc.call("GET", "/api/agents/tb").status, 404u);
  EXPECT_EQ(asana.asked().size(), 1u);

  Answer started = svc.call("POST", "/api/agents", R"({"name":"ta","profile":"claude","projectId":"m","taskId":")" +
                                                       id + R"("})");
  ASSERT_EQ(started.status, 200u) << started.body;
  Answer seat = svc.call("GET", "/api/agents/ta");
  ASSERT_EQ(seat.status, 200u) << seat.body;
  EXPECT_EQ(json::write(member(member(seat.json(), "agent"), "task")), R"({"project":"m","id":")" + id + R"("})");
  const json::Value file = tasks_file(root, "m");
  const json::Value* ship = task_titled(file, "Ship");
  ASSERT_NE(ship, nullptr) << json::write(file);
  EXPECT_EQ(str(*ship, "status"), "doing") << json::write(file);
  // The move reached Asana as the task's update, after the local write.
  ASSERT_EQ(asana.asked(), (std::vector<std::string>{"POST /tasks", "PUT /tasks/500"}));
  auto sent = json::parse(asana.stub.seen()[1].body);
  ASSERT_TRUE(sent) << asana.stub.seen()[1].body;
  EXPECT_EQ(str(member(*sent, "data"), "name"), "Ship");
  EXPECT_EQ(json::write(member(member(*sent, "data"), "completed")), "false");
  const std::string log = svc.call("GET", "/api/projects/m/changelog").body;
  EXPECT_NE(log.find(R"({"collection":"tasks","id":")" + id + R"(","fields":["status"]})"), std::string::npos) << log;

  // A task already under way is not moved again, and nothing goes to Asana.
  Answer again = svc.call("POST", "/api/agents", R"({"name":"tc","profile":"claude","projectId":"m","taskId":")" +
                                                     id + R"("})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(asana.asked().size(), 2u);
  for (const char* n : {"ta", "tc"}) (void)svc.call("DELETE", std::string("/api/agents/") + n);
}

}  // namespace
}  // namespace rez
