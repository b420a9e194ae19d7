// A project's preview through the real kivd: none yet, a start of the
// fixture server, its address found and answering, the refused second
// start, the stop that ends the server and its child, the app folder's
// routes, and the catalogue's rows.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// The helper child's process id srv.py wrote down.
pid_t srv_helper_pid(const json::Value& proc) {
  // Stays -1 when the parsed file has no helper member.
  std::int64_t pid = -1;
  if (const auto* h = proc.find("helper")) (void)h->get_i64(pid);
  return static_cast<pid_t>(pid);
}

// One service carries the whole life cycle, so the order of the steps matters: each block relies
// on the phase the block before it left, from none through starting and running to exited, and
// then a fresh start.
TEST(PreviewOverHttp, StartAnswerRefuseAndStop) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const std::string base = "/api/projects/p1/preview";

  // A project that never ran a preview still answers 200, with the phase none. The body is
  // compared whole, so the null app, the empty list and the sentence are all fixed by it.
  auto none = svc.call("GET", base);
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body,
            R"({"projectId":"p1","phase":"none","app":null,"others":[],"message":"no preview has run for this project since Rez started — start one with POST /api/projects/p1/preview"})");

  // With no repository and no override the app folder is the default one under the root. It has to
  // exist before the start, because a plan for a missing folder is refused.
  const fs::path app = svc.home.root() / "p1/app";
  fs::create_directories(app);
  fs::copy_file(testing::source_dir() / "src/terminals/previews/testdata/srv.py", app / "srv.py");
  // Nothing listens on this port yet, so a later answer on it comes from the server started below.
  const std::uint16_t port = testing::closed_loopback_port();
  const std::string url = "http://localhost:" + std::to_string(port);
  // The port is spliced in as the last argument, as a JSON string: for port 40123 the body ends in
  // "srv.py","40123"]}. The -u turns off Python's output buffering, so printed lines reach the log
  // at once.
  const std::string start = R"({"command":["python3","-u","srv.py",")" + std::to_string(port) + R"("]})";

  auto started = svc.call("POST", base, start);
  ASSERT_EQ(started.status, 200u) << started.body;
  const json::Value first = started.json();
  // The reply describes the entry before the server has said anything, hence the empty log.
  EXPECT_EQ(str(first, "phase"), "starting");
  EXPECT_EQ(str(first, "projectId"), "p1");
  EXPECT_EQ(str(first, "log"), "");
  EXPECT_EQ(str(first, "dir"), app.string());

  // The condition only ends the wait early. The phase is asserted again afterwards because the
  // poll also gives up after 30 seconds.
  const json::Value running =
      svc.poll(base, [](const json::Value& v) { return str(v, "phase") == "running"; }, std::chrono::seconds(30));
  ASSERT_EQ(str(running, "phase"), "running") << json::write(running);
  EXPECT_EQ(str(running, "url"), url);
  EXPECT_NE(str(running, "log").find("preview: " + url + " answers"), std::string::npos) << json::write(running);
  EXPECT_EQ(json::write(member(running, "others")), "[]");
  // A pid of 0 or less names no single process, and the liveness checks further down would then
  // mean nothing.
  const std::int64_t pid = num(running, "pid");
  ASSERT_GT(pid, 0);

  // The refusal leaves the first preview running. Only the start of the sentence is compared,
  // since the pid in it changes from run to run.
  auto again = svc.call("POST", base, start);
  EXPECT_EQ(again.status, 409u);
  EXPECT_TRUE(str(again.json(), "error").starts_with("a preview is already running for this project (pid ")) << again.body;

  // The server writes this file in its working folder, so finding it here also shows that the
  // child ran in the app folder.
  const auto proc = json::parse(testing::read_file(app / "preview-proc.json"));
  ASSERT_TRUE(proc && proc->is_object());
  EXPECT_EQ(json::write(*proc->find("credentials")), "[]") << "no credential reaches a preview";
  const pid_t helper = srv_helper_pid(*proc);

  // Both processes are checked once, with no wait after the reply, so the stop may answer only
  // when the whole group has gone.
  auto stopped = svc.call("POST", base + "/stop");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  EXPECT_FALSE(testing::process_alive(static_cast<pid_t>(pid)));
  EXPECT_FALSE(testing::process_alive(helper)) << "the server's child is gone too";
  // A repeated stop is answered with ok false and a reason, and the entry stays behind as exited
  // for the next GET.
  EXPECT_EQ(svc.call("POST", base + "/stop").body,
            R"({"ok":false,"message":"no preview is running for this project — nothing to stop"})");
  EXPECT_EQ(str(svc.call("GET", base).json(), "phase"), "exited");

  // These requests are refused before anything starts: 400 for a body or query that cannot be
  // used, 404 for an unknown project.
  auto both = svc.call("POST", base, R"({"command":["a"],"script":"dev"})");
  EXPECT_EQ(both.status, 400u);
  EXPECT_EQ(both.body, R"({"error":"pass `command` or `script`, not both"})");
  EXPECT_EQ(svc.call("GET", "/api/projects/nope/preview").status, 404u);
  auto named = svc.call("GET", base + "?app=web");
  EXPECT_EQ(named.status, 400u);
  EXPECT_EQ(named.body, R"({"error":"this project has no repository, so it has no application 'web'"})");
  // The same key given twice is refused; neither value is picked.
  EXPECT_EQ(svc.call("GET", base + "?app=a&app=b").status, 400u);

  // A second start after the exit replaces the entry and is stopped at the service's end.
  auto third = svc.call("POST", base, start);
  EXPECT_EQ(third.status, 200u) << third.body;
  // A pid is enough here, whatever the phase: the service needs a live process to end when it
  // stops.
  const json::Value up =
      svc.poll(base, [](const json::Value& v) { return num(v, "pid") > 0; }, std::chrono::seconds(30));
  const std::int64_t pid3 = num(up, "pid");
  ASSERT_GT(pid3, 0);
  svc.stop();  // and waits for a clean end
  // Allows up to 100 waits of 20 ms, about 2 seconds, for the process to disappear.
  for (int i = 0; i < 100 && testing::process_alive(static_cast<pid_t>(pid3)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(testing::process_alive(static_cast<pid_t>(pid3))) << "a preview ends with the service";
}

// Starts no preview: it reads, sets and clears the app folder's override.
TEST(PreviewOverHttp, AppFolderAndCatalogue) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // Nothing has created the default folder, so exists is false, the command is null and
  // commandProblem carries the sentence that says why.
  auto doc = svc.call("GET", "/api/projects/p1/appdir");
  ASSERT_EQ(doc.status, 200u) << doc.body;
  const json::Value d = doc.json();
  EXPECT_EQ(str(d, "dir"), (svc.home.root() / "p1/app").string());
  EXPECT_EQ(str(d, "source"), "default");
  EXPECT_EQ(json::write(member(d, "exists")), "false");
  EXPECT_TRUE(member(d, "command").is_null());
  EXPECT_TRUE(str(d, "commandProblem").starts_with("no package.json in ")) << doc.body;
  EXPECT_TRUE(d.find("target") != nullptr);

  auto relative = svc.call("POST", "/api/projects/p1/appdir", R"({"dir":"apps/web"})");
  EXPECT_EQ(relative.status, 400u);
  EXPECT_EQ(relative.body, R"({"error":"appDir must be an absolute path, got \"apps/web\""})");
  // This folder is never created: an override has to be absolute, but it need not exist. The
  // blanks around the path are trimmed before it is stored.
  const fs::path elsewhere = svc.home.dir / "elsewhere";
  auto set = svc.call("POST", "/api/projects/p1/appdir", "{\"dir\":\"  " + elsewhere.string() + " \"}");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(str(set.json(), "dir"), elsewhere.string());
  EXPECT_EQ(str(set.json(), "source"), "override");
  EXPECT_EQ(json::write(member(set.json(), "exists")), "false");
  // A blank value clears the override, so the source falls back to default.
  auto cleared = svc.call("POST", "/api/projects/p1/appdir", R"({"dir":"   "})");
  EXPECT_EQ(str(cleared.json(), "source"), "default") << cleared.body;
  EXPECT_EQ(svc.call("POST", "/api/projects/nope/appdir", "{}").status, 404u);

  auto check_runs = svc.call("GET", "/api/projects/p1/check-runs");
  EXPECT_EQ(check_runs.status, 200u) << check_runs.body;
  EXPECT_TRUE(check_runs.json().find("target") != nullptr) << check_runs.body;

  // The catalogue is searched as text, so the check does not depend on how its rows are nested.
  const json::Value schema = svc.call("GET", "/api/schema").json();
  const std::string listed = json::write(schema);
  for (const char* row : {"/api/projects/:id/preview", "/api/projects/:id/preview/stop", "/api/projects/:id/appdir"})
    EXPECT_NE(listed.find(row), std::string::npos) << row;
}

}  // namespace
}  // namespace rez
