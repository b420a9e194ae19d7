// The reindex jobs the real kivd starts by itself and the ones it refuses:
// a project's creation (as a project, a plan or an import), the first open
// of a graph never built, files written under a watched repository, a move
// in the project tree (a parent's deletion among them), a document change
// the document poller sees, and two reindex requests at once; the watch
// threads a deleted project and the service's stop end.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

class KgJobsKivd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.healthy); }
  void settings(const std::string& body) {
    auto r = s_.call("PUT", "/api/kg/settings", body);
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  // p1 with a committed repository of `files` files beside its sources.
  void project_with_repo(int files = 0) {
    repo_ = s_.home.dir / "repo";
    write("src/config.ts", "export function parseConfigFile(p: string) { return p; }\n");
    write("docs/guide.md", "# Guide\n\nSee src/config.ts and parseConfigFile.\n");
    for (int i = 0; i < files; ++i)
      write("src/gen/f" + std::to_string(i) + ".ts", "export function f" + std::to_string(i) + "() { return " +
                                                         std::to_string(i) + "; }\n");
    auto git = rez::testing::run_shell("git -C '" + repo_.string() + "' init -q -b main && git -C '" + repo_.string() +
                                       "' add -A && git -C '" + repo_.string() +
                                       "' -c user.name=Ann -c user.email=ann@x -c commit.gpgsign=false commit -q -m init");
    ASSERT_EQ(git.code, 0) << git.err;
    ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
    ASSERT_EQ(s_.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo_.string() + R"("})").status, 200u);
  }
  void write(const std::string& rel, const std::string& text) { rez::testing::write_file(repo_ / rel, text); }
  std::vector<rez::json::Value> jobs(const std::string& project = "p1") {
    auto v = s_.call("GET", "/api/projects/" + project + "/kg/jobs").json();
    std::vector<rez::json::Value> out;
    if (v.is_array())
      for (const auto& j : v.as_array()) out.push_back(j);
    return out;
  }
  // Waits until the project has `n` jobs, none queued or running; its jobs.
  std::vector<rez::json::Value> settled(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::vector<rez::json::Value> got;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      got = jobs();
      bool busy = got.size() < n;
      for (const auto& j : got) busy = busy || kf::str(j, "status") == "queued" || kf::str(j, "status") == "running";
      if (!busy) return got;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }
  // The one job of a project that its maker started, waited for.
  std::vector<rez::json::Value> first_jobs(const std::string& project) {
    auto v = s_.poll("/api/projects/" + project + "/kg/jobs",
                     [](const rez::json::Value& j) { return j.is_array() && !j.as_array().empty(); }, 5s);
    std::vector<rez::json::Value> out;
    if (v.is_array())
      for (const auto& j : v.as_array()) out.push_back(j);
    return out;
  }
  // How many of kivd's threads carry a name starting with `prefix` (the
  // kernel keeps 15 characters of a thread's name).
  std::size_t threads_named(const std::string& prefix) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(s_.k.pid()) / "task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string comm = rez::testing::read_file(it->path() / "comm");
      if (comm.starts_with(prefix)) ++n;
    }
    return n;
  }
  // Waits until kivd has `n` watch threads and `n` reconcile threads.
  bool watch_threads(std::size_t n, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (threads_named("rez-kg-watch") == n && threads_named("rez-kg-reconc") == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool has_node(const std::string& id) {
    std::istringstream in(rez::testing::read_file(s_.home.root() / "p1/kg/nodes.jsonl"));
    for (std::string l; std::getline(in, l);)
      if (auto v = rez::json::parse(l); v && kf::str(*v, "id") == id) return true;
    return false;
  }

  kf::Served s_{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}}};
  fs::path repo_;
};

TEST_F(KgJobsKivd, ACreatedProjectIsIndexedUnlessAutoIndexIsOff) {
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto listed = s_.poll("/api/projects/p1/kg/jobs", [](const rez::json::Value& v) { return v.is_array() && !v.as_array().empty(); },
                        2s);
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1u) << rez::json::write(listed);
  EXPECT_EQ(kf::str(listed.as_array()[0], "trigger"), "create");
  EXPECT_EQ(kf::str(listed.as_array()[0], "mode"), "full");

  settings(R"({"autoIndex":false})");
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p2","title":"P2"})").status, 200u);
  // The first open of its never-built graph starts nothing either.
  ASSERT_EQ(s_.call("GET", "/api/projects/p2/kg/status").status, 200u);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(jobs("p2").empty());

  // A graph first opened with autoIndex on and never built: one "boot" job;
  // opening it again starts no other.
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p4","title":"P4"})").status, 200u);
  settings(R"({"autoIndex":true})");
  ASSERT_EQ(s_.call("GET", "/api/projects/p4/kg/status").status, 200u);
  ASSERT_EQ(s_.call("GET", "/api/projects/p4/kg/status").status, 200u);
  auto boot = s_.poll("/api/projects/p4/kg/jobs", [](const rez::json::Value& v) { return v.is_array() && !v.as_array().empty(); },
                      5s);
  ASSERT_TRUE(boot.is_array() && boot.as_array().size() == 1u) << rez::json::write(boot);
  EXPECT_EQ(kf::str(boot.as_array()[0], "trigger"), "boot");
}

TEST_F(KgJobsKivd, PlansTheirImportsAndConversionsAndImportedArchivesAreIndexedAsNewProjects) {
  // A plan made through the plan routes.
  auto plan = s_.call("POST", "/api/plans", R"({"id":"pl1","title":"Road map"})");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  // A plan imported from another plan's export.
  auto csv = s_.call("GET", "/api/plans/pl1/export?format=csv");
  ASSERT_EQ(csv.status, 200u) << csv.body;
  auto imported = s_.call("POST", "/api/plans/import",
                          rez::json::write(rez::json::Value(rez::json::Object{
                              {"content", kf::str(csv.json(), "content")}, {"title", "Copy"}, {"id", "pl2"}})));
  ASSERT_EQ(imported.status, 200u) << imported.body;
  // A project made by a plan's conversion.
  auto epic = s_.call("POST", "/api/projects/pl1/c/tasks", R"({"title":"E","fields":{"kind":"epic"}})");
  ASSERT_EQ(epic.status, 200u) << epic.body;
  const auto epic_id = kf::str(kf::member(epic.json(), "record"), "id");
  auto converted = s_.call("POST", "/api/plans/pl1/convert", R"({"items":[")" + epic_id + R"("],"id":"shop"})");
  ASSERT_EQ(converted.status, 200u) << converted.body;
  // A project archive exported and imported under another id.
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const auto zip = s_.home.dir / "p1.zip";
  auto exported = s_.call("POST", "/api/projects/p1/export-zip", R"({"to":")" + zip.string() + R"("})");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  auto unzipped = s_.call("POST", "/api/projects/import-zip", R"({"from":")" + zip.string() + R"(","as":"p3"})");
  ASSERT_EQ(unzipped.status, 200u) << unzipped.body;

  struct Case {
    const char* project;
    const char* trigger;
  };
  for (const Case& c : {Case{"pl1", "create"}, Case{"pl2", "create"}, Case{"shop", "create"},
                       Case{"p1", "create"}, Case{"p3", "import"}}) {
    auto got = first_jobs(c.project);
    ASSERT_EQ(got.size(), 1u) << c.project;
    EXPECT_EQ(kf::str(got[0], "trigger"), c.trigger) << c.project;
    EXPECT_EQ(kf::str(got[0], "mode"), "full") << c.project;
  }
}

TEST_F(KgJobsKivd, TwoReindexRequestsAtOnceStartOneJob) {
  settings(R"({"autoIndex":false})");
  project_with_repo(400);
  std::vector<kf::Answer> answers(2);
  std::vector<std::thread> callers;
  for (auto& a : answers) callers.emplace_back([&] { a = s_.call("POST", "/api/projects/p1/kg/reindex", "{}"); });
  for (auto& t : callers) t.join();
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.status < b.status; });
  ASSERT_EQ(answers[0].status, 202u) << answers[0].body;
  ASSERT_EQ(answers[1].status, 409u) << answers[1].body;
  const auto id = kf::str(answers[0].json(), "id");
  EXPECT_EQ(kf::str(answers[1].json(), "error"),
            "a kg reindex job (" + id + ") is already running for this project \u2014 wait for it to finish or poll it");
  auto done = settled(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(kf::str(done[0], "status"), "done") << rez::json::write(done[0]);
}

TEST_F(KgJobsKivd, FilesWrittenUnderAWatchedRepositoryStartOneWatchJob) {
  settings(R"({"autoIndex":false})");
  project_with_repo();
  // The graph's first open sets up the watch.
  ASSERT_EQ(s_.call("GET", "/api/projects/p1/kg/status").status, 200u);
  std::this_thread::sleep_for(300ms);
  write("src/new.ts", "export const fresh = 1;\n");
  auto first = settled(1, 8s);
  ASSERT_EQ(first.size(), 1u) << "no watch job";
  EXPECT_EQ(kf::str(first[0], "trigger"), "watch");
  EXPECT_EQ(kf::str(first[0], "mode"), "incremental");
  EXPECT_EQ(rez::json::write(kf::member(first[0], "sources")), R"(["docs","razud","code","git"])");
  EXPECT_EQ(kf::str(first[0], "status"), "done") << rez::json::write(first[0]);
  EXPECT_TRUE(has_node("file:src/new.ts"));

  // Writes only under skipped or hidden folders ask for nothing.
  write("node_modules/z.js", "function z() {}\n");
  write(".hidden/q.py", "def q():\n    pass\n");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(jobs().size(), 1u);

  // A burst of writes: one job, or one job and its one follow-up.
  for (int i = 0; i < 50; ++i) {
    write("src/burst" + std::to_string(i % 5) + ".ts", "export const b = " + std::to_string(i) + ";\n");
    std::this_thread::sleep_for(15ms);
  }
  std::this_thread::sleep_for(3s);
  auto after = settled(2, 15s);
  EXPECT_GE(after.size(), 2u);
  EXPECT_LE(after.size(), 3u);
  EXPECT_TRUE(has_node("file:src/burst4.ts"));

  // A file removed under the watch: its job (which names the changed paths
  // and looks at those only) takes the file's node away, the others stay.
  const auto count = jobs().size();
  std::filesystem::remove(repo_ / "src/new.ts");
  auto removed = settled(count + 1, 15s);
  EXPECT_GE(removed.size(), count + 1);
  EXPECT_FALSE(has_node("file:src/new.ts"));
  EXPECT_TRUE(has_node("file:src/burst4.ts"));

  // The watch switch turned off stops the watch at once.
  const auto before = jobs().size();
  settings(R"({"watch":false})");
  write("src/unwatched.ts", "export const u = 1;\n");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(jobs().size(), before);
}

// What the repository's ignore files leave out never reaches the graph by
// the watch either: an ignored file written twice is no node and no hit, and
// a file that becomes ignored goes.
TEST_F(KgJobsKivd, TheWatchLeavesOutWhatTheIgnoreFilesLeaveOut) {
  settings(R"({"autoIndex":false})");
  repo_ = s_.home.dir / "repo";
  write(".gitignore", "*.local.ts\nprivate/\n");
  project_with_repo();
  ASSERT_EQ(s_.call("GET", "/api/projects/p1/kg/status").status, 200u);
  std::this_thread::sleep_for(300ms);
  auto found = [&](const std::string& word) {
    auto r = s_.call("GET", "/api/projects/p1/kg/search?q=" + word + "&mode=lexical");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body.find("\"node\"") != std::string::npos;
  };
  std::size_t count = 0;
  for (int round = 0; round < 2; ++round) {
    write("src/keys.local.ts", "export const zebraquartz" + std::to_string(round) + " = 'secret';\n");
    write("private/notes.ts", "export const zebraquartz" + std::to_string(round) + " = 'secret';\n");
    write("src/open" + std::to_string(round) + ".ts", "export const ottervine = " + std::to_string(round) + ";\n");
    auto done = settled(++count, 15s);
    ASSERT_EQ(done.size(), count) << "no watch job";
    EXPECT_TRUE(has_node("file:src/open" + std::to_string(round) + ".ts"));
    EXPECT_FALSE(has_node("file:src/keys.local.ts")) << round;
    EXPECT_FALSE(has_node("file:private/notes.ts")) << round;
    EXPECT_FALSE(found("zebraquartz" + std::to_string(round))) << round;
    count = done.size();
  }
  EXPECT_EQ(s_.call("GET", "/api/projects/p1/kg/nodes/file:src/keys.local.ts").status, 404u);
  ASSERT_TRUE(found("ottervine"));

  // The ignore file changes: what it now leaves out is taken away.
  write(".gitignore", "*.local.ts\nprivate/\nsrc/open0.ts\n");
  auto after = settled(count + 1, 15s);
  ASSERT_EQ(after.size(), count + 1) << "no watch job for the ignore file";
  EXPECT_FALSE(has_node("file:src/open0.ts"));
  EXPECT_TRUE(has_node("file:src/open1.ts"));
}

TEST_F(KgJobsKivd, AMoveInTheProjectTreeReindexesTheGraphsItConcerns) {
  settings(R"({"autoIndex":false})");
  project_with_repo();
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p2","title":"P2","repo":false})").status, 200u);
  auto first = s_.call("POST", "/api/projects/p1/kg/reindex", "{}");
  ASSERT_EQ(first.status, 202u) << first.body;
  ASSERT_EQ(settled(1).size(), 1u);
  settings(R"({"autoIndex":true})");
  auto moved = s_.call("PUT", "/api/projects/p1/parent", R"({"parentId":"p2"})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  // 3 s later one full "scope" job for p1, the one of the two with a graph.
  auto after = settled(2, 10s);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(kf::str(after[1], "trigger"), "scope");
  EXPECT_EQ(kf::str(after[1], "mode"), "full");
  EXPECT_EQ(kf::str(after[1], "status"), "done") << rez::json::write(after[1]);
  EXPECT_TRUE(jobs("p2").empty());

  // The parent's deletion moves p1 up to the root: another "scope" job.
  auto gone = s_.call("DELETE", "/api/projects/p2");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  auto later = settled(3, 10s);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(kf::str(later[2], "trigger"), "scope");
  EXPECT_EQ(kf::str(later[2], "status"), "done") << rez::json::write(later[2]);
}

TEST_F(KgJobsKivd, ADeletedProjectAndTheServicesStopLeaveNoWatchThread) {
  settings(R"({"autoIndex":false})");
  project_with_repo();
  ASSERT_EQ(s_.call("GET", "/api/projects/p1/kg/status").status, 200u);
  ASSERT_TRUE(watch_threads(1)) << threads_named("rez-kg-watch") << " watch threads";
  // The repository lives outside the project's folder and stays when the
  // project goes; its watch goes with the project.
  auto gone = s_.call("DELETE", "/api/projects/p1");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_TRUE(watch_threads(0)) << threads_named("rez-kg-watch") << " watch threads";

  // Another project on the same repository is watched afresh; the
  // service's stop ends its threads and the process exits cleanly.
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p2","title":"P2","repo":false})").status, 200u);
  ASSERT_EQ(s_.call("POST", "/api/projects/p2/meta", R"({"repo":")" + repo_.string() + R"("})").status, 200u);
  ASSERT_EQ(s_.call("GET", "/api/projects/p2/kg/status").status, 200u);
  ASSERT_TRUE(watch_threads(1));
  s_.stop();  // Ctrl-C; the exit status must be 0
  EXPECT_EQ(s_.k.err().find("terminate"), std::string::npos) << s_.k.err().substr(0, 2000);
}

}  // namespace

namespace {

// The document poller's 20 s rounds: a suite of its own, as it waits on
// them.
class KgRevPollKivd : public KgJobsKivd {};

TEST_F(KgRevPollKivd, ATaskAddedToAnOpenGraphsProjectAsksForOneRevJob) {
  settings(R"({"autoIndex":false})");
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // A built graph, open in the service: the poller reads its project.
  ASSERT_EQ(s_.call("POST", "/api/projects/p1/kg/reindex", "{}").status, 202u);
  ASSERT_EQ(settled(1).size(), 1u);
  // The poller's first reading of the project is only remembered, so tasks
  // are added until a round sees the revision move.
  std::vector<rez::json::Value> got;
  int added = 0;
  for (auto end = std::chrono::steady_clock::now() + 70s; std::chrono::steady_clock::now() < end && got.size() < 2;) {
    auto made = s_.call("POST", "/api/projects/p1/c/tasks",
                        R"({"title":"T)" + std::to_string(++added) + R"(","fields":{"kind":"task"}})");
    ASSERT_EQ(made.status, 200u) << made.body;
    for (int i = 0; i < 50 && got.size() < 2; ++i) {
      std::this_thread::sleep_for(100ms);
      got = jobs();
    }
  }
  ASSERT_EQ(got.size(), 2u) << added << " tasks added, no rev job";
  const auto& rev = got[1];
  EXPECT_EQ(kf::str(rev, "trigger"), "rev");
  EXPECT_EQ(kf::str(rev, "mode"), "incremental");
  EXPECT_EQ(rez::json::write(kf::member(rev, "sources")),
            R"(["spec","tasks","planning","records","comments","attachments","memory","process","runs","history","people","features"])");
  auto done = settled(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(kf::str(done[1], "status"), "done") << rez::json::write(done[1]);
}

}  // namespace
