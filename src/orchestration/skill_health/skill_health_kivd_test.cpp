// Skill health on the real program: hook events of a seat posted to the
// hook route, the line its stopped turn leaves in skill-uses.jsonl, and
// the report with the node's outcome asked of a loopback stand-in for the
// agent daemon (the maker's separate program, which cannot run here).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "fixture.hpp"

namespace rez::skill_health {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the stub script as a child process for the lifetime of the object. Its folder is what the
// test passes as REZ_AGENTS_ROOT, so the object must outlive the served program; declaring it
// first in the test ensures that.
struct DaemonStub {
  rez::testing::TempDir dir;
  pid_t pid = -1;
  explicit DaemonStub(const std::string& answers) {
    // The unnamed stream closes at the end of this statement, so the answers are on disk before
    // the child starts.
    std::ofstream(dir / "answers.json") << answers;
    const fs::path stub = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";
    pid = ::fork();
    // In the child, execlp returns only on failure. _exit then ends the copy without running the
    // test process's destructors or exit handlers.
    if (pid == 0) {
      ::execlp("python3", "python3", stub.c_str(), dir.path().c_str(), (dir / "answers.json").c_str(),
               (dir / "log.jsonl").c_str(), nullptr);
      ::_exit(127);
    }
    // Waits at most 200 × 25 ms = 5 s for the file to appear, then carries on either way.
    for (int i = 0; i < 200 && !fs::exists(dir / ".zuzaro" / "daemon.json"); ++i) std::this_thread::sleep_for(25ms);
  }
  ~DaemonStub() {
    // A failed fork leaves pid at -1, and kill with -1 would signal every process this user may
    // signal. Waiting after the kill reaps the child.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(SkillHealthKivd, HookTurnToLineToReport) {
  // The canned answer says node n1 of o1 is done, which the report row further down counts under
  // nodesDone.
  DaemonStub daemon(R"({"orch_get":{"ok":true,"result":{"id":"o1","workflow":{"nodes":[{"id":"n1","status":"done"}]}}}})");
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_AGENTS_ROOT", daemon.dir.path().string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  // The body names rez_git_commit, so the compliance figures below have a tool to look for.
  auto skill = s.call("POST", "/api/skills", R"({"slug":"deploy","description":"Deploy","body":"Commit with rez_git_commit."})");
  ASSERT_EQ(skill.status, 200u) << skill.body;

  const std::string token =
      json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"))
          ->find("token")
          ->as_string();
  const std::string credential = s.terminal_credential();
  ASSERT_FALSE(credential.empty());
  const std::string cwd = (s.home.root() / "p1").string();
  // A seat serving node n1 of orchestration o1, or (session sess-2) none.
  auto post = [&](const std::string& event, const std::string& tool = "", const std::string& input = "{}",
                  const std::string& session = "sess-1") {
    // The values are spliced in unescaped, so event, session and tool must need no JSON escaping
    // and input must itself be valid JSON.
    std::string body = R"({"session_id":")" + session + R"(","cwd":")" + cwd + R"(","hook_event_name":")" + event + "\"";
    if (!tool.empty()) body += R"(,"tool_name":")" + tool + R"(","tool_input":)" + input;
    body += "}";
    // The seat is sent with blanks around it, while the expected line holds plain "w1".
    kf::Fields headers{
        {"x-rez-hook-token", token}, {"x-rez-seat", " w1 "}, {"x-rez-seat-token", credential}};
    if (session == "sess-1") headers.insert(headers.end(), {{"x-rez-orch", "o1"}, {"x-rez-orch-node", "n1"}});
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1", headers, body);
    // A failed ASSERT here returns from the lambda alone; the test body goes on to its next step.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u) << a->body;
  };
  post("UserPromptSubmit");
  // The blanks and the slash must go: the use is expected under the name "deploy".
  post("PostToolUse", "Skill", R"({"skill":" /deploy "})");
  post("PostToolUse", "mcp__rez__rez_git_commit");
  // A failed call adds to the open use both its tool name and one failure.
  post("PostToolUseFailure", "Bash");
  post("Stop");

  const fs::path uses = s.home.config() / "rez-zevireru/skill-uses.jsonl";
  // Read straight after the Stop's answer with no wait, so the line must be written before the
  // route replies.
  const std::string line = rez::testing::read_file(uses);
  // The pattern is anchored at both ends, so the file must hold exactly this one line. Bash is
  // listed although its call failed.
  EXPECT_TRUE(rez::testing::finds(
      line, R"(^\{"at":[0-9]{13},"project":"p1","seat":"w1","orch":"o1","node":"n1","kind":"skill","name":"deploy",)"
            R"("tools":\["rez_git_commit","Bash"\],"failures":1\}\n$)"))
      << line;

  struct Case {
    const char* query;
    unsigned status;
    std::string days;  // the answer's days, or the refusal
  };
  // Numbers are clamped to 1..365 (0 and -5 give 1, 400 gives 365) and an absent value gives 30.
  // "%2B7" decodes to "+7", and the unknown key "Days" is ignored. The two ends of the signed
  // 64-bit range are tried with their neighbours: the last value that fits is clamped, one beyond
  // is refused.
  const Case cases[] = {
      {"?days=0", 200, "1"}, {"?days=-5", 200, "1"}, {"?days=400", 200, "365"}, {"", 200, "30"},
      {"?days=%2B7&Days=x", 200, "7"}, {"?days=-9223372036854775808", 200, "1"},
      {"?days=abc", 400, "invalid digit found in string"}, {"?days=7.5", 400, "invalid digit found in string"},
      {"?days=", 400, "cannot parse integer from empty string"},
      {"?days=9223372036854775808", 400, "number too large to fit in target type"},
      {"?days=-9223372036854775809", 400, "number too small to fit in target type"},
      {"?name=a&name=a", 400, "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto a = s.call("GET", std::string("/api/skills-health") + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(kf::query_refusal(a), c.days) << c.query;
      continue;
    }
    const json::Value v = a.json();
    EXPECT_EQ(json::write(kf::member(v, "days")), c.days) << c.query;
    EXPECT_EQ(kf::str(v, "note"),
              "From Claude seats' hooks only, and a turn that died before its stop is not counted: the numbers are a "
              "floor. Compliance reads whether a tool the skill names was called; it is not a judgment that the "
              "skill was followed well.");
  }
  const json::Value all = s.call("GET", "/api/skills-health").json();
  // Without this flag an empty neverLoaded list would pass the loop with nothing checked.
  bool lists_other_skills = false;
  for (const auto& n : kf::member(all, "neverLoaded").as_array()) {
    EXPECT_NE(n.as_string(), "deploy");
    lists_other_skills = true;
  }
  EXPECT_TRUE(lists_other_skills) << json::write(all);

  const json::Value named = s.call("GET", "/api/skills-health?name=deploy&projectId=p1").json();
  // With a name filter the list is empty, although the unfiltered report had entries.
  EXPECT_EQ(json::write(kf::member(named, "neverLoaded")), "[]");
  EXPECT_EQ(kf::num(named, "uses"), 1);
  const json::Value& row = kf::member(named, "rows").as_array().at(0);
  // One use, and it called the one named tool: 1 / 1 = 1.0.
  EXPECT_EQ(json::write(kf::member(row, "compliance")),
            R"({"named":["rez_git_commit"],"usesThatCalledOne":1,"rate":1.0})");
  EXPECT_EQ(kf::num(row, "nodesDone"), 1);
  EXPECT_EQ(json::write(kf::member(row, "nodeSuccess")), "1.0");
  EXPECT_EQ(kf::num(row, "seats"), 1);
  // The use belongs to p1, so filtering by another project leaves none.
  EXPECT_EQ(kf::num(s.call("GET", "/api/skills-health?projectId=p2").json(), "uses"), 0);

  // A seat that serves no orchestration: its use names none.
  post("UserPromptSubmit", "", "{}", "sess-2");
  post("PostToolUse", "Skill", R"({"skill":"deploy"})", "sess-2");
  post("Stop", "", "{}", "sess-2");
  const std::string both = rez::testing::read_file(uses);
  // The file is only appended to here, so cutting off the length of the first read leaves just the
  // new line.
  const std::string second = both.substr(line.size());
  // The tools are empty because the Skill call that begins a use is not counted among the calls
  // after it.
  EXPECT_TRUE(rez::testing::finds(
      second, R"(^\{"at":[0-9]{13},"project":"p1","seat":"w1","orch":null,"node":null,"kind":"skill","name":"deploy",)"
              R"("tools":\[\],"failures":0\}\n$)"))
      << both;
  EXPECT_EQ(kf::num(s.call("GET", "/api/skills-health?name=deploy").json(), "uses"), 2);
}

}  // namespace
}  // namespace rez::skill_health
