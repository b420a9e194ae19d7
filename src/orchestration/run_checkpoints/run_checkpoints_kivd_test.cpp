// Run checkpoints and the loop status on the real program: a reading kept
// and compared against an untracked coverage file and changed files; hook
// posts of a seat that repeats a call, and a seat whose CLI runs no hooks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::run_checkpoints {
namespace {

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace fs = std::filesystem;

// The refusals in these tests carry their text under "error" in the JSON body, so the tests
// compare that one string and not the whole body.
std::string err_of_run_checkpoints_run_checkpoints(const kf::Answer& a) { return kf::str(a.json(), "error"); }

// ASSERT_EQ is fatal only to the function it stands in: a failing command ends this helper and
// marks the test failed, but the calling test runs on with its next line.
void sh_run_checkpoints_run_checkpoints(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The members are initialised in the order they are declared, and each needs the ones above it:
// the agent folder lies in w, the server's PATH names that folder, and R and repo come from the
// started server. Moving one up would read a member not yet built. Destruction runs the other way,
// so the server goes before the folder holding its fake agents.
struct Served {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}};
  fs::path R = s.home.root();
  fs::path repo = R / "p1/repo";
  // A constructor cannot hold ASSERT macros, since they return from the function, so a failed
  // start is recorded with EXPECT and the test body still runs. When the request brings no answer,
  // status 0 is compared and no null answer is read.
  Served() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    auto made = kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui");
    EXPECT_EQ(made ? made->status : 0u, 200u) << (made ? made->body : "");
  }
};

TEST(RunCheckpointsKivd, KeepAndCompareWithoutChecks) {
  Served t;
  // The author and committer are set in the environment so that the commit needs no git
  // configuration on the machine. Such assignments hold for one command only, which is why the
  // whole prefix is put before both the add and the commit below.
  const std::string git = "cd '" + t.repo.string() + "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t git";
  sh_run_checkpoints_run_checkpoints("printf a > '" + (t.repo / "a.txt").string() + "' && printf b > '" + (t.repo / "b.txt").string() + "'");
  sh_run_checkpoints_run_checkpoints(git + " add a.txt b.txt && " + git + " commit -q -m files");
  auto bad = t.s.call("POST", "/api/projects/p1/checkpoints", R"({"name":".x"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(err_of_run_checkpoints_run_checkpoints(bad), "'.x' is not a checkpoint name: letters, digits, '-', '_' and '.', up to 60");
  // This reading is taken with both files committed and no coverage file present. That fixes the
  // "from" side of the later comparison: its coverage is null, so there is no delta to judge.
  auto kept = t.s.call("POST", "/api/projects/p1/checkpoints", R"({"name":"before"})");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(kf::str(kept.json(), "hint"),
            "This project's process names no checks, so this reading holds only git and coverage. Add checks in the "
            "process document.");
  EXPECT_TRUE(fs::exists(t.R / "p1/.rez/checkpoints/before.json"));
  // Two of three lines hit is 66.67 percent, kept as 66.7. The file is also untracked, so with the
  // two changed files below it brings the uncommitted count to 3.
  rez::testing::write_file(t.repo / "coverage/lcov.info", "SF:a\nLF:3\nLH:2\nend_of_record\n");
  rez::testing::write_file(t.repo / "a.txt", "A");
  rez::testing::write_file(t.repo / "b.txt", "B");
  // With no "to" given, the kept reading is compared with the tree as it stands now.
  auto compared = t.s.call("GET", "/api/projects/p1/checkpoints/compare?from=before");
  ASSERT_EQ(compared.status, 200u) << compared.body;
  const json::Value c = compared.json();
  EXPECT_EQ(kf::str(c, "verdict"), "unmeasured");
  EXPECT_EQ(json::write(kf::member(c, "notMeasured")),
            R"js([{"check":"(the tree)","why":"3 file(s) are not committed, and no run says it saw them"}])js");
  EXPECT_EQ(json::write(kf::member(c, "coverage")), R"({"from":null,"to":66.7})");
  // A checkpoint may be named "now", and a comparison to "now" still reads
  // the tree as it is rather than the kept file.
  ASSERT_EQ(t.s.call("POST", "/api/projects/p1/checkpoints", R"({"name":"now"})").status, 200u);
  // Written after "now" was kept, when 3 files were uncommitted. The answer must therefore say 4:
  // a 3 would mean that the kept file had been read in place of the tree.
  rez::testing::write_file(t.repo / "c.txt", "C");
  auto to_now = t.s.call("GET", "/api/projects/p1/checkpoints/compare?from=before&to=now");
  ASSERT_EQ(to_now.status, 200u) << to_now.body;
  EXPECT_EQ(json::write(kf::member(to_now.json(), "notMeasured")),
            R"js([{"check":"(the tree)","why":"4 file(s) are not committed, and no run says it saw them"}])js");
  // The name "after" is well formed, so it gets past the name rule that gave 400 above and fails
  // with 404 because nothing is kept under it.
  auto missing = t.s.call("GET", "/api/projects/p1/checkpoints/compare?from=after");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(err_of_run_checkpoints_run_checkpoints(missing), "there is no checkpoint 'after' in this project; rez_checkpoint without a name lists them");
  auto listed = t.s.call("GET", "/api/projects/p1/checkpoints");
  const json::Value lv = listed.json();
  // These are "before" and "now"; the refused ".x" left nothing behind.
  ASSERT_EQ(kf::member(lv, "checkpoints").as_array().size(), 2u) << listed.body;
}

TEST(RunCheckpointsKivd, LoopStatusNamesTheSeatThatRepeatsACall) {
  Served t;
  auto seat = t.s.call("POST", "/api/agents", R"({"name":"s1","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(seat.status, 200u) << seat.body;
  // The hook token comes from the endpoint file in the server's config folder, so the seat must
  // post with the value this very server expects.
  const std::string token =
      json::parse(rez::testing::read_file(t.s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"))->find("token")->as_string();
  const std::string credential = t.s.terminal_credential();
  ASSERT_FALSE(credential.empty());
  // Each post sends these same bytes, so tool, input and result are alike, and the posts count as
  // one call repeated.
  const std::string body = R"({"session_id":"sess-s1","cwd":")" + t.repo.string() +
                           R"(","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"npm test"},"tool_response":{"exitCode":0}})";
  auto post = [&] {
    auto a = kf::request(t.s.port, "POST", "/api/hooks/claude", "127.0.0.1",
                         {{"x-rez-hook-token", token}, {"x-rez-seat", "s1"}, {"x-rez-seat-token", credential}}, body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u) << a->body;
  };
  auto status = [&](const std::string& query = "") { return t.s.call("GET", "/api/projects/p1/loop-status" + query).json(); };
  // Four equal calls are one short of the five that count as a stall. The row must not be
  // "stalled" yet, which pins the threshold from below before the fifth post reaches it.
  for (int i = 0; i < 4; ++i) post();
  {
    const json::Value v = status();
    ASSERT_EQ(kf::member(v, "seats").as_array().size(), 1u) << json::write(v);
    EXPECT_NE(kf::str(kf::member(v, "seats").as_array()[0], "status"), "stalled") << json::write(v);
  }
  post();
  const json::Value v = status();
  const json::Value& row = kf::member(v, "seats").as_array()[0];
  EXPECT_EQ(kf::str(row, "status"), "stalled");
  EXPECT_EQ(kf::str(row, "why"), "it made the same call 5 times in a row: Bash npm test");
  EXPECT_EQ(kf::num(row, "calls"), 5);
  EXPECT_EQ(kf::num(v, "stuck"), 1);
  EXPECT_EQ(kf::member(v, "stallWatch"), json::Value(true));
  EXPECT_TRUE(kf::member(v, "note").is_null());
  // The limit in minutes is held between 1 and 240, and is 10 when the query names none: 0 is
  // raised to 1, and 500 is lowered to 240.
  for (auto [query, used] : {std::pair{"?staleMin=0", 1}, {"?staleMin=500", 240}, {"", 10}})
    EXPECT_EQ(kf::num(status(query), "staleMin"), used) << query;
  auto codex = t.s.call("POST", "/api/agents", R"({"name":"c1","profile":"codex","projectId":"p1"})");
  ASSERT_EQ(codex.status, 200u) << codex.body;
  const json::Value both = status();
  std::string rows;
  for (const auto& r : kf::member(both, "seats").as_array()) {
    rows += kf::str(r, "seat") + ":" + kf::str(r, "status") + "\n";
    if (kf::str(r, "seat") == "c1")
      EXPECT_EQ(kf::str(r, "why"), "this CLI runs no REZ hooks, so its tool calls cannot be read here; read its screen");
  }
  // Neither row is "ok", so the two kinds of trouble are not ranked against each other and the
  // name decides: c1 comes before s1 although it was added later.
  EXPECT_EQ(rows, "c1:no-hooks\ns1:stalled\n");
  EXPECT_EQ(err_of_run_checkpoints_run_checkpoints(t.s.call("GET", "/api/projects/nope/loop-status")), "no such project: nope");
}

}  // namespace
}  // namespace rez::run_checkpoints

namespace rez::run_checkpoints {
namespace {

TEST(RunCheckpointsKivd, WithTheGuardOffNoCallIsRecorded) {
  Served t;
  const fs::path doc = t.R / "p1/project.json";
  auto v = json::parse(rez::testing::read_file(doc));
  ASSERT_TRUE(v && v->find("meta")) << rez::testing::read_file(doc);
  // The guard is switched off by editing the project document on disk while the server runs. The
  // edit comes before the seat is made and before its first hook post, so no call is seen with the
  // guard still on.
  v->as_object().find("meta")->as_object().push_back("guards", json::Value(json::Object{{"off", json::Value(json::Array{json::Value("stall-watch")})}}));
  rez::testing::write_file(doc, json::write(*v));
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"s2","profile":"claude","projectId":"p1"})").status, 200u);
  const std::string token =
      json::parse(rez::testing::read_file(t.s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"))->find("token")->as_string();
  const std::string credential = t.s.terminal_credential();
  const std::string body = R"({"session_id":"sess-s2","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  // Five equal calls are what makes a seat "stalled" in the test above, so an "ok" row here is due
  // to the guard and not to too few calls. The posts are still answered with 200: the guard stops
  // the counting, not the hook.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(kf::request(t.s.port, "POST", "/api/hooks/claude", "127.0.0.1",
                          {{"x-rez-hook-token", token}, {"x-rez-seat", "s2"}, {"x-rez-seat-token", credential}}, body)
                  ->status,
              200u);
  const json::Value s = t.s.call("GET", "/api/projects/p1/loop-status").json();
  EXPECT_EQ(kf::member(s, "stallWatch"), json::Value(false)) << json::write(s);
  EXPECT_EQ(kf::str(s, "note"), "stall-watch is off for this project (Settings > Guards): repeated calls are not seen here");
  const json::Value& row = kf::member(s, "seats").as_array().at(0);
  EXPECT_EQ(kf::num(row, "calls"), 0);
  EXPECT_EQ(kf::str(row, "status"), "ok");
}

}  // namespace
}  // namespace rez::run_checkpoints
