// Seats in agent worktrees on the real program: a start that asks for a
// worktree of its own, and a past session handed on in the worktree it
// worked in. The project's repository is a real git repository in a
// temporary folder; the agents are the fake agent of the seats' testdata
// first on PATH (no agent program runs here); the past session is a
// transcript the test writes.
#include <gtest/gtest.h>

#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"

#include <thread>

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kInWorktree = "5e551011-0000-0000-0000-00000000000a";
const char* kInCheckout = "5e551011-0000-0000-0000-00000000000b";

std::string sh_worktree(const std::string& command) {
  auto r = rez::testing::run_shell(command + " 2>&1");
  EXPECT_EQ(r.code, 0) << command << "\n" << r.out;
  return r.out;
}
std::string git_worktree(const fs::path& repo) { return "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t "; }

struct InRepo {
  rez::testing::TempDir w;
  fs::path repo = w.path() / "repo";
  fs::path claude = w.path() / "claude";
  int made = make();
  rez::handoff_testing::OnKivd k{{{"REZ_CLAUDE_PROJECTS_DIR", claude.string()}}};

  int make() {
    fs::create_directories(claude / "-wt");
    sh_worktree("git init -q -b main '" + repo.string() + "'");
    rez::testing::write_file(repo / "a.txt", "a\n");
    sh_worktree(git_worktree(repo) + "add a.txt && " + git_worktree(repo) + "commit -q -m one");
    return 1;
  }
  InRepo() {
    auto meta = k.s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})");
    EXPECT_EQ(meta.status, 200u) << meta.body;
  }
  fs::path worktree(const std::string& name) const { return fs::canonical(k.root()) / ".worktrees" / "p1" / name; }
};

std::string worktree_list(const fs::path& repo) { return sh_worktree(git_worktree(repo) + "worktree list --porcelain"); }

TEST(SeatWorktrees, AStartMakesOrReusesItsWorktreeAndAFailedOneTakesItsOwnAway) {
  InRepo r;
  const auto& s = r.k.s;
  // Made now, on its own branch; the seat works in it.
  auto a = s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1","isolate":true})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  const json::Value* wt = v.find("worktree");
  ASSERT_TRUE(wt && wt->is_object()) << a.body;
  EXPECT_EQ(kf::str(*wt, "name"), "w1");
  EXPECT_EQ(kf::str(*wt, "branch"), "agent/w1");
  EXPECT_EQ(kf::str(*wt, "path"), r.worktree("w1").string());
  EXPECT_EQ(json::write(*wt->find("created")), "true");
  EXPECT_EQ(kf::str(v, "cwd"), r.worktree("w1").string());
  EXPECT_NE(worktree_list(r.repo).find("branch refs/heads/agent/w1"), std::string::npos);
  const auto catalog = rez::testing::read_lines(r.k.root() / ".rez-catalog" / "worktrees.jsonl");
  ASSERT_EQ(catalog.size(), 1u);

  // A second seat named into the same worktree finds it there.
  auto b = s.call("POST", "/api/agents", R"({"name":"w2","profile":"claude","projectId":"p1","worktree":" w1 "})");
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(json::write(*b.json().find("worktree")->find("created")), "false");
  EXPECT_EQ(rez::testing::read_lines(r.k.root() / ".rez-catalog" / "worktrees.jsonl").size(), 1u);

  // Refusals before anything is made, and a start that fails after its
  // worktree was made: that worktree is removed; one found there stays.
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({"name":"w3","profile":"claude","worktree":"w3"})", 400,
       "a worktree of its own needs a project with a repository — name a projectId"},
      {R"({"name":"W3","profile":"claude","projectId":"p1","worktree":"w3"})", 400, "'W3' is not a usable agent name"},
      {R"({"name":"w3","profile":"claude","projectId":"p1","worktree":"x.lock"})", 400,
       "'x.lock' cannot be a worktree name here — a branch component may not end in .lock"},
      {R"({"name":"w3","profile":"no-such-profile","projectId":"p1","worktree":"gone"})", 0, ""},
      {R"({"name":"w1","profile":"claude","projectId":"p1","worktree":"w1"})", 409, "already running"},
  };
  for (const auto& c : cases) {
    auto got = s.call("POST", "/api/agents", c.body);
    if (c.status) {
      EXPECT_EQ(got.status, c.status) << c.body << " -> " << got.body;
    }
    EXPECT_GE(got.status, 400u) << c.body;
    EXPECT_NE(got.body.find(c.error), std::string::npos) << c.body << " -> " << got.body;
  }
  EXPECT_FALSE(fs::exists(r.worktree("gone")));
  EXPECT_EQ(worktree_list(r.repo).find("agent/gone"), std::string::npos);
  EXPECT_TRUE(fs::exists(r.worktree("w1")));

  // Handed off, the seat carries on in its worktree.
  auto handed = s.call("POST", "/api/agents/w2/handoff", R"({"waitSecs":5})");
  ASSERT_EQ(handed.status, 200u) << handed.body;
  const auto until = std::chrono::steady_clock::now() + 20s * rez::testing::kTimeScale;
  std::string cwd;
  while (cwd.empty() && std::chrono::steady_clock::now() < until) {
    auto fresh = s.call("GET", "/api/agents/w2-c2");
    if (fresh.status == 200) cwd = kf::str(*fresh.json().find("agent"), "cwd");
    if (cwd.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cwd, r.worktree("w1").string());
}

// The catalogue names who asked for a worktree as the gate knows the caller:
// a terminal child's credential is a tool, whatever client it claims.
TEST(SeatWorktrees, TheCatalogueNamesTheVerifiedCaller) {
  InRepo r;
  const auto& s = r.k.s;
  const std::string terminal = s.terminal_credential();
  ASSERT_EQ(terminal.size(), 64u);
  struct Case {
    std::string name, token, client, by;
  } cases[] = {
      {"w1", kf::kToken, "ui", "person"},
      {"w2", terminal, "ui", "agent:cli"},
      {"w3", terminal, "", "agent:cli"},
      {"w4", terminal, "mcp", "agent:mcp"},
  };
  for (const auto& c : cases) {
    kf::Fields h{{"x-rez-token", c.token}};
    if (!c.client.empty()) h.emplace_back("x-rez-client", c.client);
    auto a = kf::request(s.port, "POST", "/api/agents", "127.0.0.1", h,
                         R"({"name":")" + c.name + R"(","profile":"claude","projectId":"p1","isolate":true})");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200u) << c.name << " " << a->body;
  }
  std::map<std::string, std::string> by;
  for (const auto& line : rez::testing::read_lines(r.k.root() / ".rez-catalog" / "worktrees.jsonl")) {
    const auto rec = rez::json::parse(line);
    ASSERT_TRUE(rec && rec->is_object()) << line;
    by[kf::str(*rec, "path")] = kf::str(*rec, "createdBy");
  }
  for (const auto& c : cases) EXPECT_EQ(by[r.worktree(c.name).string()], c.by) << c.name << " as '" << c.client << "'";
}

TEST(SeatWorktrees, APastSessionIsHandedOnInTheWorktreeItWorkedIn) {
  InRepo r;
  const auto& s = r.k.s;
  auto a = s.call("POST", "/api/agents", R"({"name":"first","profile":"claude","projectId":"p1","worktree":"feat"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The session worked in a folder of that worktree.
  const std::string cwd = (r.worktree("feat") / "src").string();
  rez::testing::write_file(
      r.claude / "-wt" / (std::string(kInWorktree) + ".jsonl"),
      R"({"type":"user","sessionId":")" + std::string(kInWorktree) + R"(","cwd":")" + cwd +
          R"(","message":{"role":"user","content":"finish the feature"}})" "\n");
  rez::testing::write_file(r.claude / "-wt" / (std::string(kInCheckout) + ".jsonl"),
                           R"({"type":"user","sessionId":")" + std::string(kInCheckout) + R"(","cwd":")" +
                               r.repo.string() + R"(","message":{"role":"user","content":"tidy up"}})" "\n");
  const std::string route = "/api/agent-sessions/" + std::string(kInWorktree) + "/handoff";

  auto in_it = s.call("POST", route, R"({"name":"next"})");
  ASSERT_EQ(in_it.status, 200u) << in_it.body;
  auto v = in_it.json();
  EXPECT_EQ(kf::str(v, "cwd"), r.worktree("feat").string()) << in_it.body;
  EXPECT_EQ(kf::str(*v.find("worktree"), "name"), "feat");
  EXPECT_EQ(json::write(*v.find("worktree")->find("created")), "false");
  EXPECT_TRUE(r.k.read("next", "finish the feature", 15s));

  // Asked into the same project by name: still its worktree. A session of
  // the main checkout gets none.
  auto named = s.call("POST", route, R"({"name":"again","projectId":"p1"})");
  ASSERT_EQ(named.status, 200u) << named.body;
  EXPECT_EQ(kf::str(*named.json().find("worktree"), "name"), "feat");
  auto checkout = s.call("POST", "/api/agent-sessions/" + std::string(kInCheckout) + "/handoff", R"({"name":"plain"})");
  ASSERT_EQ(checkout.status, 200u) << checkout.body;
  EXPECT_EQ(json::write(*checkout.json().find("worktree")), "null");
  EXPECT_EQ(kf::str(checkout.json(), "cwd"), fs::canonical(r.repo).string());
}

}  // namespace
