// A project's git operations on the real program: the history's limits and
// refusals, the person-only steps refused to an agent (the terminal
// credential, whatever client it names) before the project is looked up,
// the hard reset's typed confirmation and its changelog entry, the force
// push's lease against a second clone, and hunks staged one by one.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::git_ops {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;

// Runs a shell command that must succeed and returns its output without trailing newlines, so a
// commit id can be compared or spliced into a request directly. A failing command is reported with
// its text and error output, but the test carries on.
std::string ops_sh(const std::string& cmd) {
  auto r = rez::testing::run_shell(cmd);
  EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A served kivd with one project, p1, whose repository has 230 commits on main and a bare origin
// beside it. Each test builds its own, so moving branches in one cannot disturb another.
struct Project {
  kf::Served s;
  // Declared ahead of bare and other because members are initialised in declaration order and both
  // paths are built from it.
  rez::testing::TempDir remote_dir;
  fs::path repo, bare, other;
  std::string agent;
  const std::string g = "/api/projects/p1/git";

  Project() : bare(remote_dir / "origin.git"), other(remote_dir / "other") {
    // A constructor cannot stop the test, so it leaves the rest unset and each test asserts
    // s.healthy before using anything else.
    if (!s.healthy) return;
    repo = s.home.root() / "r1";
    fs::create_directories(repo);
    ops_sh("git init -q --bare -b main '" + bare.string() + "'");
    // 230 commits is more than the history's cap of 200, so the cap can be seen at work. The push
    // with -u gives main an upstream.
    ops_sh("cd '" + repo.string() + "' && git init -q -b main && git config user.name T && git config user.email t@e && "
       "for i in $(seq 1 230); do echo $i > n.txt; git add n.txt; git commit -q -m c$i; done && "
       "git remote add origin 'file://" + bare.string() + "' && git push -q -u origin main");
    EXPECT_EQ(window("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
    // Written as JSON, the path already has its quotes and escapes, which is why it is joined into
    // the body below without any.
    const std::string folder = json::write(json::Value(repo.string()));
    EXPECT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + folder + "}").status, 200u);
    agent = s.terminal_credential();
  }
  // A call that gets no answer becomes an empty Answer, so the status comparison in the test fails
  // instead of an empty optional being read.
  kf::Answer window(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(s.port, method, target, body, "ui");
    return a ? *a : kf::Answer{};
  }
  // Names the client "ui" just as window() does; only the credential differs, so a refusal has to
  // come from the credential.
  kf::Answer as_agent(const std::string& method, const std::string& target, const std::string& body = "") const {
    return kf::call_as(s.port, agent, method, target, body, "ui");
  }
  std::string git(const std::string& words) const { return ops_sh("cd '" + repo.string() + "' && git " + words); }
};

TEST(GitOpsOnKivd, HistoryResetAndTheWindowOnlySteps) {
  Project p;
  ASSERT_TRUE(p.s.healthy) << p.s.k.err();
  ASSERT_FALSE(p.agent.empty());
  // A limit of 500 is cut to 200, and the next line's limit of 0 is raised to 1 rather than
  // meaning none or unlimited.
  EXPECT_EQ(kf::member(p.window("GET", p.g + "/history?limit=500").json(), "commits").as_array().size(), 200u);
  EXPECT_EQ(kf::member(p.window("GET", p.g + "/history?limit=0").json(), "commits").as_array().size(), 1u);
  struct Refused {
    std::string target;
    unsigned status;
    std::string sentence;
  };
  const std::string nobody = "/api/projects/nobody/git";
  // Sentences are compared whole, since they are shown to the person. %20 is a blank: as a base it
  // counts as missing, as a worktree it means the repository itself and so answers 200.
  const Refused refusals[] = {
      {p.g + "/history?merges=yes", 400, "merges is only|no, not 'yes'"},
      {p.g + "/history?branch=-x", 400, "'-x' looks like a flag, not a value — refused"},
      {p.g + "/compare?base=%20", 400, "name the ref to compare against: base="},
      {p.g + "/reset/preview?to=HEAD~1&mode=", 400, "a reset is soft, mixed or hard, not ''"},
      {p.g + "/history?worktree=nope", 400, "'nope' is not a worktree of this project's repository"},
      {p.g + "/history?worktree=%20", 200, ""},
  };
  for (const auto& c : refusals) {
    const auto a = p.window("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << a.body;
    if (c.status != 200) EXPECT_EQ(kf::str(a.json(), "error"), c.sentence) << c.target;
  }
  // A key given twice is refused rather than the first or last value winning.
  EXPECT_EQ(p.window("GET", p.g + "/history?limit=1&limit=2").status, 400u);
  const auto unknown = p.window("GET", "/api/projects/nobody/git/history");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_NE(kf::str(unknown.json(), "error").find("No such file"), std::string::npos) << unknown.body;

  // The agent is refused every step that is the person's, before the project
  // is looked up: an id that names nothing still answers 403.
  const std::string tail = " is the person's to do, from the window: an agent asks the person instead.";
  struct Guarded {
    std::string method, target, body, what;
  };
  // Three of these name the project that does not exist. Were the guard to run after the lookup,
  // they would answer 404 instead of 403.
  const Guarded guarded[] = {
      {"POST", p.g + "/reset", R"({"to":"HEAD~1","mode":"hard"})",
       "A hard reset (it throws away uncommitted work and moves the branch)"},
      {"POST", nobody + "/rebase/interactive", R"({"from":"HEAD~1"})", "An interactive rebase"},
      {"GET", nobody + "/push-force/preview", "", "Looking at a force push"},
      {"POST", p.g + "/push-force", "{}", "A force push"},
      {"POST", p.g + "/push-branch", R"({"branch":"main"})", "Pushing a named branch"},
      {"POST", p.g + "/update-branch", R"({"branch":"main"})", "Updating a named branch"},
      {"POST", p.g + "/branch/rename", R"({"from":"main","to":"x"})", "Renaming a branch"},
      {"POST", p.g + "/hunks/apply", R"({"path":"n.txt","action":"discard","ids":["x"]})", "Rolling back a change"},
  };
  for (const auto& c : guarded) {
    const auto a = p.as_agent(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 403u) << c.target << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.what + tail) << c.target;
  }

  // HEAD is c230 here, so the target is c229. The id is taken before any reset because HEAD~1
  // means another commit once HEAD has moved.
  const std::string target = p.git("rev-parse HEAD~1");
  // Six characters of the right id are one too few: the confirmation has to be the seven that the
  // refusal quotes back. The refused call must also leave HEAD in place, or the next HEAD~1 would
  // resolve to c228.
  const auto six = p.window("POST", p.g + "/reset", R"({"to":"HEAD~1","mode":"hard","confirm":")" + target.substr(0, 6) + "\"}");
  EXPECT_EQ(six.status, 400u);
  EXPECT_EQ(kf::str(six.json(), "error"), "Confirm the hard reset with the commit it goes to: " + target.substr(0, 7));
  const auto seven =
      p.window("POST", p.g + "/reset", R"({"to":"HEAD~1","mode":"hard","confirm":")" + target.substr(0, 7) + "\"}");
  ASSERT_EQ(seven.status, 200u) << seven.body;
  EXPECT_EQ(p.git("rev-parse HEAD"), target);
  const json::Value log = p.window("GET", "/api/projects/p1/changelog").json();
  // The reference points into log, which is why the parsed answer is kept in a variable of its
  // own.
  const json::Value& last = kf::member(log, "entries").as_array().back();
  EXPECT_EQ(kf::str(last, "tool"), "git_reset");
  // The typed confirmation is left out of the logged arguments; only the target and the mode are
  // kept, with the target as it was asked for, not as an id.
  EXPECT_EQ(json::write(kf::member(last, "args")), R"({"to":"HEAD~1","mode":"hard"})");
  // A mixed reset is the agent's too.
  const auto mixed = p.as_agent("POST", p.g + "/reset", R"({"to":"HEAD~1"})");
  EXPECT_EQ(mixed.status, 200u) << mixed.body;
  // The hard reset left HEAD at c229, so one further step back is c228.
  EXPECT_EQ(p.git("rev-parse HEAD"), p.git("rev-parse " + target + "~1"));
}

TEST(GitOpsOnKivd, ForcePushLeaseAndHunksOneByOne) {
  Project p;
  ASSERT_TRUE(p.s.healthy) << p.s.k.err();
  // The pushed commit is amended afterwards, so work and origin/work each hold a commit the other
  // lacks, and only a forced push could replace the remote one.
  p.git("checkout -q -b work && git push -q -u origin work && git commit -q --amend -m rewritten");
  const auto look = p.window("GET", p.g + "/push-force/preview");
  ASSERT_EQ(look.status, 200u) << look.body;
  // The remote id at the time of looking. It becomes the lease: the push may overwrite this commit
  // and no other.
  const std::string seen = kf::str(look.json(), "remoteSha");
  // Someone else's push moves origin's work on after the look. The clone has no name or email
  // configured, so both are given for this one commit.
  ops_sh("git clone -q 'file://" + p.bare.string() + "' '" + p.other.string() + "' && cd '" + p.other.string() +
     "' && git checkout -q work && echo o > o.txt && git add o.txt && git -c user.name=O -c user.email=o@e commit -q "
     "-m theirs && git push -q origin work");
  const std::string theirs = ops_sh("git --git-dir='" + p.bare.string() + "' rev-parse work");
  // The confirmation is right, so the stale expect is what stops it. The answer is 409, a
  // conflict, not the 400 of a refused request.
  const auto moved =
      p.window("POST", p.g + "/push-force", R"({"remote":"origin","expect":")" + seen + R"(","confirm":"origin/work"})");
  EXPECT_EQ(moved.status, 409u) << moved.body;
  EXPECT_EQ(kf::str(moved.json(), "error"),
            "The remote branch moved since you looked at it, so nothing was overwritten. Look again.");
  // The status alone would not show that the other person's commit survived, so the bare
  // repository is asked directly.
  EXPECT_EQ(ops_sh("git --git-dir='" + p.bare.string() + "' rev-parse work"), theirs);
  // The capital M checks that main lines are recognised whatever their case; the sentence spells
  // the name in lower case.
  p.git("checkout -q -b Master");
  const auto main_line =
      p.window("POST", p.g + "/push-force", R"({"remote":"origin","expect":")" + seen + R"(","confirm":"origin/Master"})");
  EXPECT_EQ(main_line.status, 400u);
  EXPECT_EQ(kf::str(main_line.json(), "error"),
            "Not here: master is a main line. A protected branch is never force-pushed from Rez; merge or open a pull "
            "request instead.");

  std::string text;
  for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + "\n";
  rez::testing::write_file(p.repo / "f.txt", text);
  p.git("add f.txt && git commit -q -m forty");
  for (const char* n : {"3", "20", "37"})
    ops_sh("sed -i 's/^line " + std::string(n) + "$/changed " + n + "/' '" + (p.repo / "f.txt").string() + "'");
  const auto listed = p.as_agent("GET", p.g + "/hunks?path=f.txt");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value listing = listed.json();
  const auto& hunks = kf::member(listing, "hunks").as_array();
  ASSERT_EQ(hunks.size(), 3u);
  // The middle hunk is chosen so that an implementation staging from the start or the end of the
  // file would be caught.
  const std::string second = kf::str(hunks[1], "id");
  const auto staged = p.as_agent("POST", p.g + "/hunks/apply", R"({"path":"f.txt","action":"stage","ids":[")" + second + "\"]}");
  ASSERT_EQ(staged.status, 200u) << staged.body;
  // Three hunks less the staged one leave two.
  EXPECT_EQ(kf::num(staged.json(), "remaining"), 2);
  // Without context lines the diff shows changed lines alone, so a match means that the edit
  // itself is staged.
  const std::string cached = p.git("diff --cached -U0");
  EXPECT_NE(cached.find("+changed 20"), std::string::npos);
  EXPECT_EQ(cached.find("changed 3\n"), std::string::npos);
  const json::Value log = p.window("GET", "/api/projects/p1/changelog").json();
  EXPECT_EQ(kf::str(kf::member(log, "entries").as_array().back(), "tool"), "git_hunk_stage");
}

}  // namespace
}  // namespace rez::git_ops

namespace rez::git_ops {
namespace {

// kivd killed while an interactive rebase of 50 commits stands stopped:
// after a restart the window aborts it, HEAD is back and no work folder is
// left behind.
TEST(GitOpsOnKivd, AnInterruptedRebaseIsAbortedAfterARestart) {
  // Home is kept apart from the processes so that both kivd runs share the same data and
  // repository; Project would tie them to a single run.
  kf::Home home;
  const fs::path repo = home.root() / "r1";
  fs::create_directories(repo);
  // 51 commits leave 50 above the root one. Each adds a file of its own, so replaying them cannot
  // conflict and the only stop is the one the plan asks for.
  ops_sh("cd '" + repo.string() + "' && git init -q -b main && git config user.name T && git config user.email t@e && "
     "for i in $(seq 1 51); do echo $i > n$i.txt; git add .; git commit -q -m c$i; done");
  const std::string head = ops_sh("cd '" + repo.string() + "' && git rev-parse HEAD");
  // Port 0 lets the system pick a free port, so each run's real port has to be read from the
  // information it writes.
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"};
  const std::map<std::string, std::string> token{{"MACHINE_TOKEN", kf::kToken}};
  // Waits for the running kivd to publish its port and answer on it; 0 stands for either wait
  // failing.
  auto serve = [&]() -> std::uint16_t {
    auto info = kf::wait_info(home.data());
    if (!info) return 0;
    const std::uint16_t port = kf::port_of(*info);
    return kf::wait_healthy(port) ? port : 0;
  };
  {
    kf::Child first(home, args, token);
    const std::uint16_t port = serve();
    ASSERT_NE(port, 0u) << first.err();
    ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
    const std::string folder = json::write(json::Value(repo.string()));
    ASSERT_EQ(kf::call(port, "POST", "/api/projects/p1/meta", R"({"repo":)" + folder + "}")->status, 200u);
    // Oldest first, as a rebase plan runs: the first id is c2 and the last c51.
    const std::string ids = ops_sh("cd '" + repo.string() + "' && git rev-list --reverse HEAD~50..HEAD");
    json::Array entries;
    for (std::size_t at = 0; at < ids.size();) {
      const auto nl = ids.find('\n', at);
      // The last id has no newline after it because ops_sh trims the output, so the missing
      // newline means the rest of the text.
      const std::string id = ids.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      // Only the first entry finds the list empty and becomes "edit"; the 49 others are picks. Git
      // therefore stops at c2 with nearly the whole plan still to run.
      entries.push_back(json::Value(json::Object{{"action", entries.empty() ? "edit" : "pick"}, {"hash", id}}));
      at = nl == std::string::npos ? ids.size() : nl + 1;
    }
    ASSERT_EQ(entries.size(), 50u);
    // from names the oldest commit being rebased, not its parent: HEAD~49 of 51 commits is c2, the
    // same commit as the first entry.
    const json::Value body(json::Object{{"from", "HEAD~49"}, {"entries", std::move(entries)}});
    auto stopped = kf::call(port, "POST", "/api/projects/p1/git/rebase/interactive", json::write(body), "ui");
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->status, 200u) << stopped->body;
    EXPECT_EQ(kf::str(stopped->json(), "state"), "rebasing");
    // SIGKILL cannot be caught, so kivd gets no chance to tidy up and the stopped rebase is left
    // as it is on disk. Waiting then makes sure the process is gone before the next one starts on
    // the same data.
    first.signal(SIGKILL);
    first.wait();
  }
  // Left in place, it could hand serve() the dead process's port before the second kivd has
  // written its own.
  fs::remove(home.data() / "kivd.json");
  kf::Child second(home, args, token);
  const std::uint16_t port = serve();
  ASSERT_NE(port, 0u) << second.err();
  // The new process has no memory of the rebase, so the abort has to work from what the repository
  // holds.
  auto aborted = kf::call(port, "POST", "/api/projects/p1/git/operation", R"({"action":"abort"})", "ui");
  ASSERT_TRUE(aborted);
  ASSERT_EQ(aborted->status, 200u) << aborted->body;
  EXPECT_EQ(kf::str(aborted->json(), "state"), "clean");
  EXPECT_EQ(ops_sh("cd '" + repo.string() + "' && git rev-parse HEAD"), head);
  EXPECT_FALSE(fs::exists(repo / ".git/rez-rebase"));
  second.signal(SIGINT);
  second.wait();
}

}  // namespace
}  // namespace rez::git_ops
