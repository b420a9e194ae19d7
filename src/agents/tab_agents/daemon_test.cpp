// The agent daemon call against a python3 loopback stub (the daemon is the
// maker's separate program and cannot run here); the stub logs what it was
// asked.
#include "agents/tab_agents/daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agents/tab_agents/tab_agents.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"

namespace rez::tab_agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStub = rez::testing::source_dir() / "src/agents/tab_agents/testdata/daemon-stub.py";

// Runs the python stub for one test and points REZ_AGENTS_ROOT at its temporary directory. Only
// one can be alive at a time, since the variable belongs to the whole process.
struct Stub {
  // Must stay declared before log, whose initialiser uses it. It is also destroyed after the
  // destructor body, so the stub is gone before its directory is.
  rez::testing::TempDir dir;
  pid_t pid = -1;
  fs::path log = dir / "log.jsonl";
  explicit Stub(const std::string& answers, const char* delay = "0") {
    // The temporary stream closes at the end of this statement, so the answers are complete on
    // disk before the fork.
    std::ofstream(dir / "answers.json") << answers;
    ::setenv("REZ_AGENTS_ROOT", dir.path().c_str(), 1);
    pid = ::fork();
    if (pid == 0) {
      ::execlp("python3", "python3", kStub.c_str(), dir.path().c_str(), (dir / "answers.json").c_str(), log.c_str(),
               delay, nullptr);
      ::_exit(127);
    }
    // Waits up to 200 × 25 ms = 5 s for daemon.json, then gives up silently; a test has to check
    // for the file itself.
    for (int i = 0; i < 200 && !fs::exists(dir / ".zuzaro" / "daemon.json"); ++i)
      std::this_thread::sleep_for(25ms);
  }
  ~Stub() {
    // A failed fork leaves -1, and kill with -1 would signal every process this user may signal.
    // waitpid then reaps the child so no zombie remains.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("REZ_AGENTS_ROOT");
  }
  // Gives the logged requests in file order; lines that do not parse are skipped.
  std::vector<json::Value> asked() const {
    std::vector<json::Value> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(*v);
    return out;
  }
};

TEST(AgentDaemon, CallsCarryTheTokenAndAnswersAreRead) {
  Stub s(R"({"orch_list":{"ok":true,"result":{"orchestrations":[{"id":"orc_0123456789ab","title":"Release"}]}},
            "orch_get":{"ok":false,"error":{"message":"no such orchestration"}},
            "bare":{"ok":true}})");
  ASSERT_TRUE(fs::exists(s.dir / ".zuzaro" / "daemon.json"));
  auto listed = call_daemon("orch_list", json::Value(json::Object{{"project", "p1"}, {"limit", 60}}));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->find("orchestrations")->as_array().size(), 1u);

  auto refused = call_daemon("orch_get", json::Value(nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no such orchestration");
  // The stub refuses with HTTP 200, which shows that "ok":false makes the failure and that the
  // status is still passed on.
  EXPECT_EQ(refused.error().status.value_or(0), 200);

  auto bare = call_daemon("bare", json::Value(nullptr));
  ASSERT_TRUE(bare);
  // An answer with no result field reads as null, not as an error.
  EXPECT_TRUE(bare->is_null());

  auto asked = s.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].find("path")->as_string(), "/rpc");
  EXPECT_EQ(asked[0].find("auth")->as_string(), "Bearer stub-token");  // the line end trimmed
  EXPECT_EQ(asked[0].find("args")->find("project")->as_string(), "p1");
}

// The stub's delay has to outlast the 1500 ms bound for this test to mean anything.
TEST(AgentDaemon, ASlowDaemonIsLeftAfterItsBound) {
  Stub s(R"({"orch_list":{"ok":true,"result":{}}})", "4");
  const auto began = std::chrono::steady_clock::now();
  auto r = call_daemon("orch_list", json::Value(nullptr), 1500ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  // Only the start is compared, since the port follows.
  EXPECT_NE(r.error().message.find("could not reach rez-zuzaro at http://127.0.0.1:"), std::string::npos)
      << r.error().message;
  // Only the slack grows with the time scale: at a scale of 1 the limit is 2000 ms.
  EXPECT_LT(took, 1500ms + 500ms * rez::testing::kTimeScale);
}

TEST(AgentDaemon, TheTokenStaysHereUnlessTheDaemonIsOnThisMachine) {
  rez::testing::TempDir d;
  ::setenv("REZ_AGENTS_ROOT", d.path().c_str(), 1);
  fs::create_directories(d / ".zuzaro");
  // The cases follow the order of call_daemon's checks, each getting one step further. The last
  // passes host and port and stops at the absent token file, so nothing ever connects to port 9.
  struct Case {
    const char* info;
    const char* message;
  } cases[] = {
      {nullptr, "no rez-zuzaro is running for {} (no daemon.json)"},
      {R"({"host":"10.1.2.3","port":9})", "rez-zuzaro names 10.1.2.3, which is not this machine; the token stays here"},
      {R"({"port":"9"})", "daemon.json names no port"},
      {R"({"port":9})", "cannot read the daemon's token: "},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so a null info really means no file; removing an absent one
    // is not an error.
    fs::remove(d / ".zuzaro" / "daemon.json");
    if (c.info) std::ofstream(d / ".zuzaro" / "daemon.json") << c.info;
    auto r = call_daemon("x", json::Value(nullptr));
    ASSERT_FALSE(r);
    std::string want = c.message;
    // The directory is known only at run time, so {} stands for it in the table.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, (d / ".zuzaro").string());
    // A prefix match, because the token message ends with a reason the table leaves open.
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
  }
  ::unsetenv("REZ_AGENTS_ROOT");
}

}  // namespace
}  // namespace rez::tab_agents
