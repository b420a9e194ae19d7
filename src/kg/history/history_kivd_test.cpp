// The history routes on the real kivd against a python3 loopback stand-in
// of the agent daemon (its /rpc and .zuzaro/daemon.json), and with no
// daemon at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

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
    const fs::path stub = rez::testing::source_dir() / "src/agents/tab_agents/testdata/daemon-stub.py";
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

TEST(HistoryKivd, SearchMergesTheLocalGraphAndNamesItsSources) {
  DaemonStub d(R"({"graph_search":{"ok":true,"result":{"hits":[{"ref":"mg:run/abc"},{"ref":"mg:run/abc"}]}},
                   "graph_node":{"$status":404,"$body":{"ok":false,"error":"no such node"}}})");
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
  auto missing = s.call("GET", "/api/history/node/mg:run/x");
  EXPECT_EQ(missing.status, 404u) << missing.body;
  EXPECT_EQ(missing.body, R"({"error":"no such node mg:run/x","sources":{"local":"ok","cloud":"not_linked"}})");
  EXPECT_EQ(s.call("PUT", "/api/history/layout", "{}").status, 501u);

  // Commits of the project's repository that name the ref.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"web","title":"Web","repo":true})").status, 200u);
  const fs::path repo = s.home.root() / "web";
  auto made = rez::testing::run_shell("cd '" + repo.string() + "' && git init -q 2>/dev/null; git -c user.name=t -c user.email=t@e commit -q --allow-empty -m 'fix login for mg:run/abc' && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m 'other'");
  ASSERT_EQ(made.code, 0) << made.err;
  auto commits = s.call("GET", "/api/history/commits-for-ref?ref=mg:run/abc&projectId=web");
  ASSERT_EQ(commits.status, 200u) << commits.body;
  const auto answer = commits.json();
  const auto& local = kf::member(answer, "local");
  ASSERT_TRUE(local.is_array()) << commits.body;
  ASSERT_EQ(local.as_array().size(), 1u) << commits.body;
  EXPECT_EQ(kf::str(local.as_array()[0], "subject"), "fix login for mg:run/abc");
  EXPECT_EQ(rez::json::write(kf::member(answer, "cloudLinked")), "[]");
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

}  // namespace
