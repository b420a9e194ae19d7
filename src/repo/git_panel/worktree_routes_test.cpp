// The git panel's worktree rows and the clean-up's two routes through the
// real control plane, over a real repository in a temporary folder.
#include <gtest/gtest.h>

#include <map>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/work_record/work_record.hpp"

namespace rez::git_panel {
namespace {

namespace fs = std::filesystem;

// Error output is folded into the result, so a failing git command shows its own message. A
// non-zero exit marks the test as failed but does not stop it, and the output is returned all the
// same.
std::string sh_panel(const std::string& command) {
  auto r = testing::run_shell(command + " 2>&1");
  EXPECT_EQ(r.code, 0) << command << "\n" << r.out;
  return r.out;
}

// A missing key and a value that is not a string both give "", so a comparison fails with a
// readable message instead of following a null pointer.
std::string text_panel(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A control plane with one project, p1, over a fresh repository. The members are built in the
// order they stand, so the temporary folder outlives the plane that works on the repository inside
// it.
struct Plane {
  testing::TempDir code;
  fs::path repo;
  control_plane::InProcess plane;
  std::string G = "/api/projects/p1/git";
  Plane() {
    // The plane member is already built when this body runs, so the variable is in place for the
    // first call but not for the plane's construction. It belongs to the whole process, which is
    // why the destructor takes it away again.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    // The temporary folder may be reached through a link. The resolved path is kept because the
    // tests compare it, as text, with paths that come back resolved.
    repo = fs::canonical(code.path()) / "p1";
    fs::create_directories(repo);
    // The identity goes along with the command, so the commit does not depend on the git settings
    // of the machine.
    const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
    // The branch name is fixed because a test expects "main" as the recorded base. The empty
    // commit gives that branch a start for worktrees to branch from.
    sh_panel("git init -q -b main '" + repo.string() + "' && " + git + "commit -q --allow-empty -m one");
    auto made = plane.call("POST", "/api/projects",
                           R"({"id":"p1","title":"P1","projectType":"coding","folder":")" + repo.string() + R"("})");
    EXPECT_EQ(made.status, 200) << made.body;
  }
  // Runs before the members are torn down, so the variable is gone by the time the plane is
  // destroyed.
  ~Plane() { rez::env::unset_process("REZ_STORE_FORMAT"); }
};

TEST(GitPanelWorktrees, CreateListStatAndDeleteByPath) {
  Plane p;
  // The space and the exclamation mark show the cleaning of names: folder and branch both come out
  // as "Fix-login". No agent header is sent, so the maker is recorded as a person.
  auto made = p.plane.call("POST", p.G + "/worktree", R"({"name":"Fix login!","task":"t1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json::Value w = *made.json().find("worktree");
  const std::string path = text_panel(w, "path");
  // The project names no code folder, so the worktree lands under the projects root.
  EXPECT_EQ(fs::canonical(path), fs::canonical(p.plane.root()) / ".worktrees" / "p1" / "Fix-login");
  EXPECT_EQ(text_panel(w, "branch"), "Fix-login");
  EXPECT_NE(sh_panel("git -C '" + p.repo.string() + "' worktree list").find("Fix-login"), std::string::npos);
  const auto lines = testing::read_lines(p.plane.root() / ".rez-catalog" / "worktrees.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  auto rec = json::parse(lines[0]);
  ASSERT_TRUE(rec);
  EXPECT_EQ(text_panel(*rec, "createdBy"), "person");
  EXPECT_EQ(text_panel(*rec, "task"), "t1");
  // The request named no base, so this is the branch the repository itself is on.
  EXPECT_EQ(text_panel(*rec, "base"), "main");

  // The same name cleans to the same folder, which is there by now, so the second request is
  // refused.
  auto again = p.plane.call("POST", p.G + "/worktree", R"({"name":"Fix login!"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("already exists"), std::string::npos) << again.body;
  // Git would read a branch that starts with a dash as an option, so it has to be turned down by
  // name.
  auto flag = p.plane.call("POST", p.G + "/worktree", R"({"name":"x","branch":"-x"})");
  EXPECT_EQ(flag.status, 400);
  EXPECT_NE(flag.body.find("looks like a flag"), std::string::npos) << flag.body;

  auto listed = p.plane.call("GET", p.G + "/worktrees");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Value list = listed.json();
  const auto& rows = list.as_array();
  // The main checkout and the one new worktree. Git lists the main checkout first, which is what
  // the two row checks below rely on.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].find("current")->as_bool());
  EXPECT_FALSE(rows[1].find("current")->as_bool());

  // The states name its maker from the catalogue.
  auto states = p.plane.call("GET", p.G + "/worktrees/states");
  ASSERT_EQ(states.status, 200) << states.body;
  const json::Value st = states.json();
  const json::Value& linked = st.find("rows")->as_array()[1];
  EXPECT_EQ(text_panel(linked, "state"), "new");
  EXPECT_EQ(text_panel(*linked.find("origin"), "label"), "you");

  auto stat = p.plane.call("GET", p.G + "/worktree/stat?path=" + path);
  ASSERT_EQ(stat.status, 200) << stat.body;
  EXPECT_TRUE(stat.json().find("delete")->find("ok")->as_bool());
  // The query did not ask for the branch to be deleted, so the answer has no word on it.
  EXPECT_EQ(stat.json().find("delete")->find("branchFlag"), nullptr);

  struct Refused {
    std::string method, target;
    int status;
    std::string kind;
  };
  // An empty path, a folder that is no worktree and the main checkout each have their own kind in
  // the body. The last is sent with force on, which does not get it past the refusal.
  for (const auto& r : std::vector<Refused>{
           {"GET", p.G + "/worktree/size?path=", 400, "bad-path"},
           {"GET", p.G + "/worktree/stat?path=/nowhere", 404, "not-a-worktree"},
           {"DELETE", p.G + "/worktree?path=" + p.repo.string() + "&force=yes", 400, "main-checkout"},
       }) {
    auto a = p.plane.call(r.method, r.target);
    EXPECT_EQ(a.status, r.status) << r.target << ": " << a.body;
    EXPECT_EQ(text_panel(a.json(), "refused"), r.kind) << a.body;
  }
  // One untracked file is enough for a plain deletion to be refused with 409, and the answer says
  // that force would help.
  testing::write_file(fs::path(path) / "loose.txt", "x");
  auto dirty = p.plane.call("DELETE", p.G + "/worktree?path=" + path);
  EXPECT_EQ(dirty.status, 409) << dirty.body;
  EXPECT_TRUE(dirty.json().find("forceHelps")->as_bool());
  // The upper-case YES and the 1 both count as on. The answer has to name the file that went with
  // the worktree.
  auto forced = p.plane.call("DELETE", p.G + "/worktree?path=" + path + "&force=YES&deleteBranch=1");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_TRUE(forced.json().find("forced")->as_bool());
  EXPECT_TRUE(forced.json().find("branchDeleted")->as_bool());
  EXPECT_NE(text_panel(forced.json(), "lost").find("loose.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
}

TEST(GitPanelWorktrees, ByNameAndTheCleanUpRoutes) {
  Plane p;
  ASSERT_EQ(p.plane.call("POST", p.G + "/worktree", R"({"name":"w2"})").status, 200);
  auto stat = p.plane.call("GET", p.G + "/worktree/w2/stat");
  ASSERT_EQ(stat.status, 200) << stat.body;
  EXPECT_EQ(text_panel(stat.json(), "summary"), "nothing in it that the repository's branch does not have");
  // The name itself is usable but leads to a folder that is not there, so this is the 404 that
  // tells the caller where to look, not a 400 for a bad name.
  auto nope = p.plane.call("DELETE", p.G + "/worktree/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_NE(nope.body.find("no worktree named 'nope' for this project — GET /api/projects/p1/git/worktrees lists what exists"),
            std::string::npos)
      << nope.body;

  // An empty body is a dry run; removing takes an explicit confirm.
  auto dry = p.plane.call("POST", p.G + "/worktrees/prune", "");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_TRUE(dry.json().find("dryRun")->as_bool());
  auto bare = p.plane.call("POST", p.G + "/worktrees/prune", R"({"confirm":true})");
  EXPECT_EQ(bare.status, 400);
  EXPECT_NE(bare.body.find("confirm needs `paths`: the dry run's remove list (call without confirm first, show it, then "
                           "send those paths)"),
            std::string::npos)
      << bare.body;
  // An empty list is not the same as no list: it is accepted and removes nothing, while the
  // request without paths above is refused.
  auto none = p.plane.call("POST", p.G + "/worktrees/prune", R"({"confirm":true,"paths":[]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json().find("outcome")->find("removed")->as_array().size(), 0u);

  // The by-name route takes only true or false; a bare flag of the by-path
  // route is off.
  auto odd = p.plane.call("DELETE", p.G + "/worktree/w2?force=1");
  EXPECT_EQ(odd.status, 400);
  EXPECT_NE(odd.body.find("provided string was not `true` or `false`"), std::string::npos) << odd.body;
  // A query that failed to decode would answer 400. The 404 shows that the bare flag was accepted
  // and the path was what failed.
  auto bare_flag = p.plane.call("DELETE", p.G + "/worktree?path=/nowhere&force");
  EXPECT_EQ(bare_flag.status, 404) << bare_flag.body;
  // An agent worker of the project's mail that ran in it and succeeded
  // names its maker, and with a commit ahead it is ready to merge.
  const fs::path w2 = p.plane.root() / ".worktrees" / "p1" / "w2";
  testing::write_file(w2 / "x.txt", "x");
  // Puts w2 one commit ahead of main, which the "ready" state below needs.
  sh_panel("git -C '" + w2.string() + "' -c user.name=t -c user.email=t@t add x.txt && git -C '" + w2.string() +
           "' -c user.name=t -c user.email=t@t commit -q -m x");
  // The worker's folder is written in its resolved form so that it can be matched with the
  // worktree.
  testing::write_file(p.plane.root() / "p1" / ".rez" / "agent-mail.json",
                      R"({"next":0,"workers":{"builder":{"name":"builder","coordinator":"lead","cwd":")" +
                          fs::canonical(w2).string() +
                          R"(","startedAt":"2027-01-01T00:00:00Z","state":"succeeded"}},"messages":[]})");
  auto states = p.plane.call("GET", p.G + "/worktrees/states");
  ASSERT_EQ(states.status, 200) << states.body;
  const json::Value st = states.json();
  const json::Value& row = st.find("rows")->as_array()[1];
  EXPECT_EQ(text_panel(row, "state"), "ready") << states.body;
  // Two sources speak for w2 here: the record written when it was created and the mail's worker.
  // The record wins.
  EXPECT_EQ(text_panel(*row.find("origin"), "source"), "recorded") << "the catalogue comes first";
  // Drops the commit and its file, so w2 is back at its starting point and can go without force.
  sh_panel("git -C '" + w2.string() + "' reset -q --hard HEAD~1");
  auto gone = p.plane.call("DELETE", p.G + "/worktree/w2?force=false");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(gone.json().find("ok")->as_bool());
}

// By name the repository's own worktree list is asked when neither
// worktrees folder holds the name, but never for its main checkout; a code
// folder that is gone is refused for a new worktree, not passed over.
TEST(GitPanelWorktrees, NamesGitListsAndACodeFolderThatIsGone) {
  Plane p;
  // Lies under neither worktrees folder, so only git's own list can lead from the name w9 to it.
  const fs::path outside = fs::canonical(p.code.path()) / "elsewhere" / "w9";
  sh_panel("git -C '" + p.repo.string() + "' worktree add -q -b w9 '" + outside.string() + "'");
  auto found = p.plane.call("GET", p.G + "/worktree/w9/stat");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(text_panel(found.json(), "summary"), "nothing in it that the repository's branch does not have");
  // p1 is the folder name of the main checkout, so git's list could match it. The 404 holds even
  // with force, and the .git check shows that nothing was removed.
  auto main_checkout = p.plane.call("DELETE", p.G + "/worktree/p1?force=true");
  EXPECT_EQ(main_checkout.status, 404) << main_checkout.body;
  EXPECT_TRUE(fs::exists(p.repo / ".git"));

  const fs::path code = fs::canonical(p.code.path()) / "code";
  fs::create_directories(code);
  auto set = p.plane.call("POST", "/api/projects/p1/meta", R"({"codeFolder":")" + code.string() + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto made = p.plane.call("POST", p.G + "/worktree", R"({"name":"w3"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // With a code folder set, new worktrees go under it and no longer under the projects root.
  EXPECT_EQ(fs::canonical(text_panel(*made.json().find("worktree"), "path")), code / ".worktrees" / "p1" / "w3");
  auto by_name = p.plane.call("GET", p.G + "/worktree/w3/stat");
  EXPECT_EQ(by_name.status, 200) << by_name.body;

  // Git removes the worktree first, so the repository does not keep an entry for a folder that is
  // about to vanish. After that the project's settings still name a code folder that is gone.
  sh_panel("git -C '" + p.repo.string() + "' worktree remove --force '" + (code / ".worktrees/p1/w3").string() + "'");
  fs::remove_all(code);
  auto refused = p.plane.call("POST", p.G + "/worktree", R"({"name":"w4"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("the code folder '" + code.string() +
                              "' (the project's codeFolder) is not there — create it (or mount its drive), or choose another"),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(fs::exists(p.plane.root() / ".worktrees" / "p1" / "w4")) << "not made under the projects root instead";
}

// A worktree nothing else speaks for takes its maker from the newest work
// record of the project whose agent session ran in it: the record names the
// session, the session's transcript the folder.
TEST(GitPanelWorktrees, AWorktreeAnAgentRanInIsOwnedByItsNewestWorkRecord) {
  Plane p;
  // The three variables point the session lookup at temporary folders, so the sessions of the
  // machine's own user do not enter the test.
  testing::ScopedEnv claude("REZ_CLAUDE_PROJECTS_DIR", (p.code / "claude").string());
  testing::ScopedEnv codex("REZ_CODEX_SESSIONS_DIR", (p.code / "codex").string());
  testing::ScopedEnv cache("REZ_CLAUDE_SESSIONS_CACHE", (p.code / "cache/index.json").string());
  // The listing is kept within the process, so one read by an earlier test has to go before the
  // new folders count.
  claude_sessions::forget_listing();
  // Added with git directly and not through the route, so the catalogue has no record that would
  // name a maker first.
  const fs::path made = fs::canonical(p.code.path()) / "by-hand";
  sh_panel("git -C '" + p.repo.string() + "' worktree add -q -b plain '" + made.string() + "'");
  // The counterpart: no session ran in it, so it has to end up without a maker.
  const fs::path other = fs::canonical(p.code.path()) / "unrun";
  sh_panel("git -C '" + p.repo.string() + "' worktree add -q -b plain2 '" + other.string() + "'");
  // This session ran in a folder below the worktree, not at its top, and still has to count as run
  // in it.
  testing::write_file(p.code / "claude/proj/s-new.jsonl",
                      R"({"sessionId":"s-new","cwd":")" + (made / "src").string() + "\"}\n");
  testing::write_file(p.code / "claude/proj/s-old.jsonl", R"({"sessionId":"s-old","cwd":")" + made.string() + "\"}\n");
  // The assertion inside returns from the lambda only, so after a failed write the test is marked
  // as failed but goes on.
  auto record = [&](std::string id, std::string session, std::string seat, std::string ended) {
    work_record::WorkRecord r;
    r.id = std::move(id);
    r.agent = "claude";
    r.cli = "claude";
    r.session = std::move(session);
    r.seat = std::move(seat);
    r.project = "p1";
    r.started = "2027-01-01T00:00:00Z";
    r.ended = std::move(ended);
    auto w = work_record::write(p.plane.root() / "p1", r);
    ASSERT_TRUE(w) << w.error().message;
  };
  record("work-old", "s-old", "older", "2027-01-01T01:00:00Z");
  record("work-new", "s-new", "builder", "2027-01-01T02:00:00Z");
  // Ends last of the three, at 03:00, but its session has no transcript, so no folder can be tied
  // to it. Of the other two the one that ended at 02:00 beats the one at 01:00, which makes
  // "builder" the owner.
  record("work-lost", "s-nowhere", "ghost", "2027-01-01T03:00:00Z");

  auto states = p.plane.call("GET", p.G + "/worktrees/states");
  ASSERT_EQ(states.status, 200) << states.body;
  const json::Value st = states.json();
  // Keyed by resolved path, so the order of the rows does not matter.
  std::map<std::string, std::string> origins;
  for (const auto& row : st.find("rows")->as_array()) {
    const json::Value* o = row.find("origin");
    origins[fs::canonical(text_panel(row, "path")).string()] =
        o && o->is_object() ? text_panel(*o, "createdBy") + " / " + text_panel(*o, "source") : "none";
  }
  EXPECT_EQ(origins[made.string()], "seat:builder / work-record") << states.body;
  EXPECT_EQ(origins[other.string()], "none") << states.body;
  EXPECT_EQ(origins[p.repo.string()], "none") << "the main checkout never";
  // Clears the listing again, so later tests do not see sessions from folders that are about to be
  // deleted.
  claude_sessions::forget_listing();
}

// An orchestration node's seat that asks for a worktree gets one recorded
// as the node's, with the node's task; any other seat's is its own.
TEST(GitPanelWorktrees, AnOrchestrationSeatsWorktreeIsRecordedAsItsNodes) {
  Plane p;
  const fs::path jobs = p.code / "orch-jobs.json";
  testing::ScopedEnv jobs_file("REZ_ORCH_JOBS", jobs.string());
  // The job ties the seat orc-ab-build-ui to the node build-ui and its task t9.
  testing::write_file(jobs, R"([{"orch":"orc_ab","node":"build-ui","dispatch":"dsp_1","attempt":1,"kind":"agent",)"
                            R"("project":"p1","seat":"orc-ab-build-ui","title":"UI","startedAt":1,"state":"running",)"
                            R"("taskRefs":["t9"]}])");
  // The first seat has a job, so the node's t9 replaces the t1 that was sent. The second only
  // looks like an orchestration seat and keeps its own name and task, as the plain third one does.
  struct Case {
    std::string seat, body, by, task;
  } cases[] = {
      {"orc-ab-build-ui", R"({"name":"w1","task":"t1"})", "orch:build-ui", "t9"},
      {"orc-7", R"({"name":"w2","task":"t1"})", "seat:orc-7", "t1"},  // names no job
      {"builder", R"({"name":"w3","task":"t2"})", "seat:builder", "t2"},
  };
  for (const auto& c : cases) {
    auto made = p.plane.call_with("POST", p.G + "/worktree", c.body, {{"x-rez-agent", c.seat}});
    ASSERT_EQ(made.status, 200) << made.body;
  }
  const auto lines = testing::read_lines(p.plane.root() / ".rez-catalog" / "worktrees.jsonl");
  // Each creation appends one line, so line i belongs to case i in the loop below.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto rec = json::parse(lines[i]);
    ASSERT_TRUE(rec) << lines[i];
    EXPECT_EQ(text_panel(*rec, "createdBy"), cases[i].by) << lines[i];
    EXPECT_EQ(text_panel(*rec, "task"), cases[i].task) << lines[i];
  }
}

}  // namespace
}  // namespace rez::git_panel
