// The history routes on the real kivd against a python3 loopback stand-in
// of the agent daemon (its /rpc and .zuzaro/daemon.json), and with no
// daemon at all; with a sign-in in a real keyring, against the stand-in of
// the hosted builder, which logs what it was asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <tuple>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "hosted_sign_in.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

// The daemon stand-in serving the answers file under its agents root.
struct DaemonStub {
  rez::testing::TempDir dir;
  pid_t pid = -1;
  fs::path log = dir / "log.jsonl";
  explicit DaemonStub(const std::string& answers) {
    std::ofstream(dir / "answers.json") << answers;
    const fs::path stub = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("python3", "python3", stub.c_str(), dir.path().c_str(), (dir / "answers.json").c_str(), log.c_str(),
               "0", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(dir / ".zuzaro" / "daemon.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~DaemonStub() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::vector<rez::json::Value> asked() const {
    std::vector<rez::json::Value> out;
    for (const auto& line : rez::testing::read_lines(log)) {
      if (auto v = rez::json::parse(line)) out.push_back(*v);
    }
    return out;
  }
};

// A project of the projects root linked to a hosted project.
void link_project(const kf::Served& s, const std::string& id, const std::string& hosted) {
  const fs::path doc = s.home.root() / id / "project.json";
  auto v = rez::json::parse(rez::testing::read_file(doc));
  ASSERT_TRUE(v && v->find("meta"));
  v->as_object().find("meta")->as_object().set("zevireruProjectId", rez::json::Value(hosted));
  rez::testing::write_file(doc, rez::json::write(*v));
}

TEST(HistoryKivd, SearchMergesTheLocalGraphAndNamesItsSources) {
  DaemonStub d(R"({"graph_search":{"ok":true,"result":{"hits":[{"ref":"mg:run/abc"},{"ref":"mg:run/abc"}]}},
                   "graph_node":{"$status":404,"$body":{"ok":false,"error":"no such node"}},
                   "graph_timeline":{"ok":true,"result":{"items":[{"ref":"mg:run/a","occurredAt":1},{"ref":"mg:run/b","occurredAt":2}]}},
                   "graph_neighbors":{"ok":true,"result":{"nodes":[{"ref":"mg:run/abc","kind":"commit"},
                       {"ref":"mg:commit/c1","kind":"commit"},{"ref":"mg:wf/w","kind":"wf"}]}}})");
  ASSERT_TRUE(fs::exists(d.dir / ".zuzaro" / "daemon.json"));
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_AGENTS_ROOT", d.dir.path().string()}});
  ASSERT_TRUE(s.healthy);
  auto got = s.call("GET", "/api/history/search?q=login&agent=a1");
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(got.body, R"({"hits":[{"ref":"mg:run/abc"}],"sources":{"local":"ok","cloud":"not_needed"}})");
  auto asked = d.asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(kf::str(asked.back(), "op"), "graph_search");
  EXPECT_EQ(rez::json::write(kf::member(asked.back(), "args")), R"({"q":"login","agent":"a1"})");

  EXPECT_EQ(s.call("GET", "/api/history/search?q=x&limit=abc").status, 400u);

  // The timeline: times go to the local graph only as signed 64-bit
  // integers, lists as their trimmed items, the limit as given; the merge
  // keeps at least one item; no project, no builder.
  struct TimelineCase {
    const char* query;
    const char* args;
    std::size_t items;
  };
  for (const auto& c : std::vector<TimelineCase>{
           {"from=%2B5&to=-7&kinds=run,%20,wf", R"({"from":5,"to":-7,"kinds":["run","wf"]})", 2},
           {"from=%2B-5&to=12a&kinds=,", "{}", 2},
           {"limit=0", R"({"limit":0})", 1},
       }) {
    auto got = s.call("GET", std::string("/api/history/timeline?") + c.query);
    ASSERT_EQ(got.status, 200u) << c.query << ": " << got.body;
    EXPECT_EQ(rez::json::write(kf::member(d.asked().back(), "args")), c.args) << c.query;
    const auto answer = got.json();
    const auto& items = kf::member(answer, "items");
    ASSERT_TRUE(items.is_array()) << got.body;
    EXPECT_EQ(items.as_array().size(), c.items) << c.query;
    EXPECT_EQ(kf::str(items.as_array()[0], "ref"), "mg:run/b") << c.query;  // newest first
    EXPECT_EQ(kf::str(kf::member(answer, "sources"), "cloud"), "not_needed") << c.query;
  }
  auto missing = s.call("GET", "/api/history/node/mg:run/x");
  EXPECT_EQ(missing.status, 404u) << missing.body;
  EXPECT_EQ(missing.body, R"({"error":"no such node mg:run/x","sources":{"local":"ok","cloud":"not_linked"}})");
  // Nobody is signed in: the hosted platform cannot be asked.
  EXPECT_EQ(s.call("PUT", "/api/history/layout", "{}").status, 502u);

  // Commits of the project's repository that name the ref.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"web","title":"Web","repo":true})").status, 200u);
  const fs::path repo = s.home.root() / "web";
  auto made = rez::testing::run_shell("cd '" + repo.string() + "' && git init -q 2>/dev/null; git -c user.name=t -c user.email=t@e commit -q --allow-empty -m 'fix login for mg:run/abc' && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m 'other'");
  ASSERT_EQ(made.code, 0) << made.err;
  // The project is found by its id or by its builder id; one that no
  // project has gives no local commits, and the local graph's commits of the
  // ref (not the ref itself, not other kinds) are still listed.
  link_project(s, "web", "hp9");
  struct CommitsCase {
    const char* project;
    std::size_t commits;
  };
  for (const auto& c : std::vector<CommitsCase>{{"web", 1}, {"hp9", 1}, {"nope", 0}}) {
    auto commits = s.call("GET", std::string("/api/history/commits-for-ref?ref=mg:run/abc&projectId=") + c.project);
    ASSERT_EQ(commits.status, 200u) << c.project << ": " << commits.body;
    const auto answer = commits.json();
    const auto& local = kf::member(answer, "local");
    ASSERT_TRUE(local.is_array()) << commits.body;
    ASSERT_EQ(local.as_array().size(), c.commits) << c.project << ": " << commits.body;
    if (c.commits) EXPECT_EQ(kf::str(local.as_array()[0], "subject"), "fix login for mg:run/abc");
    EXPECT_EQ(rez::json::write(kf::member(answer, "cloudLinked")), "[]") << c.project;
    EXPECT_EQ(rez::json::write(kf::member(answer, "graphLinked")), R"([{"ref":"mg:commit/c1","kind":"commit"}])") << c.project;
    EXPECT_EQ(kf::str(d.asked().back(), "op"), "graph_neighbors");
    EXPECT_EQ(rez::json::write(kf::member(d.asked().back(), "args")),
              R"({"ref":"mg:run/abc","depth":1,"edgeKinds":["produced"],"direction":"out"})");
  }
}

// The graph, node and neighbours routes take their query records decoded:
// counts as 32-bit whole numbers (the local graph gets the number, a "+"
// dropped), lists as their items; a count that is no such number, or a key
// given twice, is refused before the local graph is asked. A "?" that is
// not percent-encoded ends the node's ref and starts its query.
TEST(HistoryKivd, GraphQueriesAreDecodedRecords) {
  DaemonStub d(R"({"graph":{"ok":true,"result":{"nodes":[],"edges":[],"truncated":false}},
                   "graph_node":{"ok":true,"result":{"node":{"ref":"mg:run/a"}}},
                   "graph_neighbors":{"ok":true,"result":{"nodes":[{"ref":"mg:run/b"}],"edges":[]}}})");
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_AGENTS_ROOT", d.dir.path().string()}});
  ASSERT_TRUE(s.healthy);
  struct Asked {
    const char* target;
    const char* op;
    const char* args;
  } asked[] = {
      {"/api/history/graph?limit=%2B5&expand=mg:run/a,%20,mg:run/b&Level=L9", "graph",
       R"({"level":"L0","expand":["mg:run/a","mg:run/b"],"limit":5})"},
      {"/api/history/neighbors/mg:run/a?depth=4294967295&edgeKinds=produced,%20used&direction=out", "graph_neighbors",
       R"({"ref":"mg:run/a","depth":4294967295,"edgeKinds":["produced","used"],"direction":"out"})"},
      {"/api/history/node/mg:run/a?depth=2&other=%ZZ", "graph_node", R"({"ref":"mg:run/a"})"},
      {"/api/history/node/mg:run/a?b=1", "graph_node", R"({"ref":"mg:run/a"})"},
      {"/api/history/node/mg:run/a%3Fb=1", "graph_node", R"({"ref":"mg:run/a?b=1"})"},
  };
  for (const auto& c : asked) {
    auto got = s.call("GET", c.target);
    EXPECT_EQ(got.status, 200u) << c.target << " " << got.body;
    ASSERT_FALSE(d.asked().empty());
    EXPECT_EQ(kf::str(d.asked().back(), "op"), c.op) << c.target;
    EXPECT_EQ(rez::json::write(kf::member(d.asked().back(), "args")), c.args) << c.target;
  }
  const std::size_t before = d.asked().size();
  struct Refused {
    const char* target;
    const char* why;
  } refused[] = {
      {"/api/history/graph?limit=abc", "invalid digit found in string"},
      {"/api/history/graph?limit=", "cannot parse integer from empty string"},
      {"/api/history/node/mg:run/a?depth=4294967296", "number too large to fit in target type"},
      {"/api/history/neighbors/mg:run/a?depth=-1", "invalid digit found in string"},
      {"/api/history/neighbors/mg:run/a?direction=in&direction=in", "duplicate field `direction`"},
      {"/api/history/graph?projectId=p&projectId=p", "duplicate field `projectId`"},
  };
  for (const auto& c : refused) EXPECT_EQ(kf::query_refusal(s.call("GET", c.target)), c.why) << c.target;
  EXPECT_EQ(d.asked().size(), before) << "a refused query asks nothing";
}

TEST(HistoryKivd, NoDaemonGivesTheNotFoundSentenceWithSources) {
  rez::testing::TempDir empty;
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_AGENTS_ROOT", empty.path().string()}});
  ASSERT_TRUE(s.healthy);
  auto node = s.call("GET", "/api/history/node/mg:run/x");
  EXPECT_EQ(node.status, 404u);
  const std::string error = kf::str(node.json(), "error");
  EXPECT_TRUE(error.starts_with("no such node mg:run/x (the local graph is not there: ")) << error;
  EXPECT_NE(error.find("daemon.json"), std::string::npos) << error;
  EXPECT_TRUE(kf::str(kf::member(node.json(), "sources"), "local").starts_with("unavailable: "));
  auto search = s.call("GET", "/api/history/search?q=login");
  ASSERT_EQ(search.status, 200u) << search.body;
  EXPECT_EQ(rez::json::write(kf::member(search.json(), "hits")), "[]");
}

// Signed in: each query asks the builder for what the local graph does not
// settle, with the hosted project's id and the ref in its cloud form, and
// merges its answer (project refs back to this machine's ids, stubs given
// their titles); what the builder fails with is named in `sources`.
TEST(HistoryKivd, SignedInTheBuilderIsAskedAndMerged) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::kivd_fixture::HostedSignIn hosted;
  ASSERT_TRUE(hosted.ready()) << hosted.why();
  hosted.builder(R"({
    "GET /api/zevireru/history/search":{"status":200,"body":{"hits":[{"ref":"mg:run/c"},{"ref":"mg:run/a"},
        {"ref":"mg:project/hp1","kind":"project","stub":true}]}},
    "GET /api/zevireru/history/node/mg%3Arun%2Fx":{"status":200,"body":{"node":{"ref":"mg:run/x","title":"T"},
        "neighbors":[{"edge":{"src":"mg:run/x","dst":"mg:project/hp1","kind":"in"},"node":{"ref":"mg:project/hp1"}}]}},
    "GET /api/zevireru/history/trace/mg%3Arun%2Fx":{"status":503,"body":{"error":"down for a moment"}},
    "GET /api/zevireru/history/for-file":{"drop":true},
    "GET /api/zevireru/history/neighbors/mg%3Arun%2Fx":{"status":200,"body":{"nodes":[{"ref":"mg:commit/c1","kind":"commit"}]}}})");
  DaemonStub d(R"({"graph_search":{"ok":true,"result":{"hits":[{"ref":"mg:run/a"},{"ref":"mg:run/b"}]}},
                   "graph_node":{"ok":true,"result":{"node":{"ref":"mg:run/x","stub":true},"neighbors":[]}},
                   "graph_trace":{"$status":404,"$body":{"ok":false,"error":"no such node"}},
                   "graph_for_file":{"ok":true,"result":{"items":[{"ref":"mg:run/a","occurredAt":5}]}}})");
  auto env = hosted.env();
  env.insert({{"DOZ_IRODAZ", "off"}, {"REZ_AGENTS_ROOT", d.dir.path().string()}});
  kf::Served s(env);
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"web","title":"Web"})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"solo","title":"Solo"})").status, 200u);
  link_project(s, "web", "hp1");

  struct Case {
    const char* what;
    std::string target;
    unsigned status;
    std::string body;
    std::string asked;  // the builder's path and query, "" when not asked
  };
  const std::vector<Case> cases = {
      {"search of a linked project", "/api/history/search?q=log%20in&projectId=web&kinds=run,%20wf", 200,
       R"({"hits":[{"ref":"mg:run/a"},{"ref":"mg:run/c"},{"ref":"mg:run/b"},{"ref":"mg:project/web","kind":"project","title":"Web"}],)"
       R"("sources":{"local":"ok","cloud":"ok"}})",
       "/api/zevireru/history/search?q=log%20in&projectId=hp1&kinds=run%2C%20wf"},
      {"search of a project not linked", "/api/history/search?q=x&projectId=solo", 200,
       R"({"hits":[{"ref":"mg:run/a"},{"ref":"mg:run/b"}],"sources":{"local":"ok","cloud":"not_linked"}})", ""},
      {"a node the local graph knows as a stub", "/api/history/node/mg:run/x?depth=2", 200,
       R"({"node":{"ref":"mg:run/x","title":"T"},"neighbors":[{"edge":{"src":"mg:run/x","dst":"mg:project/web","kind":"in"},)"
       R"("node":{"ref":"mg:project/web"}}],"sources":{"local":"ok","cloud":"ok"}})",
       "/api/zevireru/history/node/mg%3Arun%2Fx?depth=2"},
      {"a trace the builder fails", "/api/history/trace/mg:run/x", 404,
       R"x({"error":"not found here; down for a moment (the builder could not be asked)",)x"
       R"("sources":{"local":"ok","cloud":"unavailable: 503 down for a moment"}})",
       "/api/zevireru/history/trace/mg%3Arun%2Fx"},
  };
  // Only the history routes' requests count: the service's own background
  // work (a sign-in check, a poll) may ask the same builder meanwhile.
  auto history_asked = [&] {
    std::vector<json::Value> out;
    for (const auto& a : hosted.asked())
      if (kf::str(a, "path").starts_with("/api/zevireru/history/")) out.push_back(a);
    return out;
  };
  for (const auto& c : cases) {
    const std::size_t before = history_asked().size();
    auto got = s.call("GET", c.target);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    EXPECT_EQ(got.body, c.body) << c.what;
    const auto asked = history_asked();
    if (c.asked.empty()) {
      EXPECT_EQ(asked.size(), before) << c.what;
    } else {
      ASSERT_EQ(asked.size(), before + 1) << c.what;
      EXPECT_EQ(kf::str(asked.back(), "method"), "GET") << c.what;
      EXPECT_EQ(kf::str(asked.back(), "path"), c.asked) << c.what;
    }
  }

  // An agent whose grant names only solo never reaches the builder: web is
  // refused at the gate, and a ref (which names no project to check) is
  // answered from the local graph alone, with the agent's scope.
  auto minted = s.call("POST", "/api/agent-grants",
                       R"({"agent":"a1","toolsets":["history"],"projects":["solo"],"standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string grant = kf::str(minted.json(), "token");
  const std::size_t before_agent = history_asked().size();
  struct AgentCase {
    std::string target;
    unsigned status;
    std::string cloud;  // "" when refused before any side is asked
  };
  const std::vector<AgentCase> agent_cases = {
      {"/api/history/search?q=x&projectId=web", 403, ""},
      {"/api/history/node/mg:run/x", 200, "not_allowed"},
      {"/api/history/search?q=x&projectId=solo", 200, "not_linked"},
  };
  for (const auto& c : agent_cases) {
    auto a = kf::request(s.port, "GET", c.target, "127.0.0.1", {{"x-rez-token", grant}}, "");
    ASSERT_TRUE(a.has_value()) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target << ": " << a->body;
    if (c.cloud.empty()) continue;
    EXPECT_EQ(kf::str(kf::member(a->json(), "sources"), "cloud"), c.cloud) << c.target << ": " << a->body;
    EXPECT_EQ(rez::json::write(kf::member(kf::member(d.asked().back(), "args"), "scope")),
              R"({"agent":"a1","projects":["solo"]})") << c.target;
  }
  EXPECT_EQ(history_asked().size(), before_agent);

  // A builder that goes away without answering: the local items still
  // answer, and sources say why the cloud is missing.
  auto file = s.call("GET", "/api/history/for-file?projectId=web&path=src/a.ts");
  ASSERT_EQ(file.status, 200u) << file.body;
  EXPECT_EQ(rez::json::write(kf::member(file.json(), "items")), R"([{"ref":"mg:run/a","occurredAt":5}])");
  EXPECT_EQ(kf::str(kf::member(file.json(), "sources"), "local"), "ok");
  EXPECT_TRUE(kf::str(kf::member(file.json(), "sources"), "cloud").starts_with("unavailable: 502 could not reach the builder: "))
      << file.body;
  EXPECT_EQ(kf::str(history_asked().back(), "path"), "/api/zevireru/history/for-file?projectId=hp1&path=src%2Fa.ts");

  // A list query asks both sides at once: the local graph answers only
  // after the builder was asked, and both answers are merged.
  const fs::path asked_mark = d.dir / "builder-asked";
  hosted.builder(R"({"GET /api/zevireru/history/search":{"touch":")" + asked_mark.string() +
                 R"(","status":200,"body":{"hits":[{"ref":"mg:run/c"}]}},)"
                 R"("GET /api/zevireru/history/neighbors/mg%3Arun%2Fx":{"status":200,"body":{"nodes":[{"ref":"mg:commit/c1","kind":"commit"}]}}})");
  rez::testing::write_file(d.dir / "answers.json.tmp",
                           R"({"graph_search":{"$holdFor":")" + asked_mark.string() +
                               R"(","$status":200,"$body":{"ok":true,"result":{"hits":[{"ref":"mg:run/a"}]}}}})");
  fs::rename(d.dir / "answers.json.tmp", d.dir / "answers.json");
  auto both = s.call("GET", "/api/history/search?q=x&projectId=web");
  ASSERT_EQ(both.status, 200u) << both.body;
  EXPECT_EQ(both.body, R"({"hits":[{"ref":"mg:run/a"},{"ref":"mg:run/c"}],"sources":{"local":"ok","cloud":"ok"}})");

  // The commits the builder links to a ref.
  auto commits = s.call("GET", "/api/history/commits-for-ref?ref=mg:run/x&projectId=web");
  ASSERT_EQ(commits.status, 200u) << commits.body;
  EXPECT_EQ(rez::json::write(kf::member(commits.json(), "cloudLinked")), R"([{"ref":"mg:commit/c1","kind":"commit"}])");
  EXPECT_EQ(kf::str(history_asked().back(), "path"),
            "/api/zevireru/history/neighbors/mg%3Arun%2Fx?edgeKinds=committed&direction=out");
  // The node's depth went to the builder only.
  bool node_asked = false;
  for (const auto& a : d.asked()) {
    if (kf::str(a, "op") != "graph_node") continue;
    node_asked = true;
    EXPECT_TRUE(kf::member(kf::member(a, "args"), "depth").is_null()) << rez::json::write(a);
    EXPECT_EQ(kf::str(kf::member(a, "args"), "ref"), "mg:run/x");
  }
  EXPECT_TRUE(node_asked);
}

}  // namespace

namespace {

TEST(HistoryKivd, AQueryThatDoesNotReadIsRefusedBeforeTheGraphIsAsked) {
  DaemonStub d(R"({"graph_for_file":{"ok":true,"result":{"items":[]}},
                   "graph_timeline":{"ok":true,"result":{"items":[]}},
                   "graph_search":{"ok":true,"result":{"hits":[]}}})");
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_AGENTS_ROOT", d.dir.path().string()}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  struct Refused {
    const char* target;
    const char* why;
  } refused[] = {
      {"/api/history/for-file", "missing field `projectId`"},
      {"/api/history/for-file?path=a", "missing field `projectId`"},
      {"/api/history/for-file?projectId=p1", "missing field `path`"},
      {"/api/history/for-file?path=a&path=a", "duplicate field `path`"},
      {"/api/history/timeline?subtree=1", "provided string was not `true` or `false`"},
      {"/api/history/timeline?limit=4294967296", "number too large to fit in target type"},
      {"/api/history/search?projectId=p1", "missing field `q`"},
      {"/api/history/search?q=x&limit=", "cannot parse integer from empty string"},
      {"/api/history/commits-for-ref?projectId=p1", "missing field `ref`"},
      {"/api/history/commits-for-ref?ref=r", "missing field `projectId`"},
      {"/api/history/commits-for-ref?ref=r&projectId=p1&limit=x", "invalid digit found in string"},
  };
  const std::size_t before = d.asked().size();
  for (const auto& c : refused) {
    auto a = s.call("GET", c.target);
    EXPECT_EQ(a.status, 400u) << c.target;
    EXPECT_EQ(a.header("content-type").value_or("").substr(0, 10), "text/plain") << c.target;
    EXPECT_EQ(a.body, std::string("Failed to deserialize query string: ") + c.why) << c.target;
  }
  EXPECT_EQ(d.asked().size(), before) << "a refused query reached the graph";

  // Keys of another spelling are passed over, and a malformed escape in one
  // of them is no failure.
  auto file = s.call("GET", "/api/history/for-file?projectid=q&projectId=p1&path=a&zz=%ZZ");
  EXPECT_EQ(file.status, 200u) << file.body;
  ASSERT_GT(d.asked().size(), before);
  EXPECT_EQ(kf::str(d.asked().back(), "op"), "graph_for_file");
  EXPECT_EQ(rez::json::write(kf::member(d.asked().back(), "args")), R"({"projectId":"p1","path":"a"})");
  auto search = s.call("GET", "/api/history/search?q=&subtree=false");
  EXPECT_EQ(search.status, 200u) << search.body;
  EXPECT_EQ(rez::json::write(kf::member(d.asked().back(), "args")), R"({"q":"","subtree":false})");
}

}  // namespace

namespace {

TEST(HistoryKivd, LayoutAndCommitsGoToTheHostedPlatform) {
  {
    // Nobody signed in: the platform cannot be asked.
    kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"DOZ_IRODAZ", "off"}});
    ASSERT_TRUE(s.healthy);
    ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    for (const auto& [method, path, body] :
         {std::tuple{"PUT", "/api/history/layout", R"({"projectId":"p1"})"},
          std::tuple{"POST", "/api/history/commits", R"({"projectId":"p1","commits":[]})"}}) {
      auto a = s.call(method, path, body);
      EXPECT_EQ(a.status, 502u) << path << ": " << a.body;
      auto v = rez::json::parse(a.body);
      ASSERT_TRUE(v && v->find("error")) << a.body;
      EXPECT_TRUE(v->find("error")->is_string());
    }
    EXPECT_EQ(s.call("PUT", "/api/history/layout", "{nope").status, 400u);
  }
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::kivd_fixture::HostedSignIn hosted;
  ASSERT_TRUE(hosted.ready()) << hosted.why();
  hosted.builder(R"({"PUT /api/zevireru/history/layout":{"status":200,"body":{"saved":true}},
                     "POST /api/zevireru/history/commits":{"status":404,"body":{"error":"no such project"}}})");
  auto env = hosted.env();
  env.insert({"DOZ_IRODAZ", "off"});
  kf::Served s(env);
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  link_project(s, "p1", "zp-1");
  struct Case {
    std::string method, path, body;
    unsigned status;
    std::string answer, sent;
  };
  const Case cases[] = {
      {"PUT", "/api/history/layout", R"({"layout":{"x":1},"projectId":"p1","v":2})", 200, R"({"saved":true})",
       R"({"layout":{"x":1},"projectId":"zp-1","v":2})"},
      {"POST", "/api/history/commits", R"({"projectId":"p1","commits":[]})", 404, R"({"error":"no such project"})",
       R"({"projectId":"zp-1","commits":[]})"},
      {"PUT", "/api/history/layout", R"({"projectId":7})", 200, R"({"saved":true})", R"({"projectId":7})"},
      {"PUT", "/api/history/layout", R"({"projectId":"other"})", 200, R"({"saved":true})", R"({"projectId":"other"})"},
      {"PUT", "/api/history/layout", R"([{"projectId":"p1"}])", 200, R"({"saved":true})", R"([{"projectId":"p1"}])"},
  };
  for (const auto& c : cases) {
    const std::size_t before = hosted.asked().size();
    auto a = s.call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
    const auto asked = hosted.asked();
    ASSERT_EQ(asked.size(), before + 1) << c.body;
    EXPECT_EQ(kf::str(asked.back(), "method"), c.method);
    EXPECT_EQ(kf::str(asked.back(), "path"), "/api/zevireru" + c.path.substr(4));
    EXPECT_EQ(rez::json::write(kf::member(asked.back(), "body")), c.sent) << c.body;
  }
}

}  // namespace
