// The worktree registry's scans, refreshes and watches over real git
// repositories in temporary folders, read through the real control plane's
// GET /api/worktrees and POST /api/worktrees/rescan.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "app/control_plane/in_process.hpp"
#include "app/control_plane/control_plane.hpp"
#include "control/state/state.hpp"
#include "repo/worktrees/scan.hpp"

namespace rez::worktrees {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets REZ_STORE_FORMAT for the whole process and unsets it again in the destructor. Each test
// that scans declares it as its first local, so the variable is in place before a control plane or
// registry exists and is removed only after they are destroyed.
struct PlainFolders {
  PlainFolders() {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    // The project model's readers, as the composition gives them to a
    // registry scanned without a control plane.
    control_plane::fill_project_readers();
  }
  ~PlainFolders() { rez::env::unset_process("REZ_STORE_FORMAT"); }
};

// Writes a minimal project.json whose title repeats the id. `meta_rest` is spliced in raw right
// after the title's closing quote, so it must be empty or start with a comma, as
// `,"archived":true` does; anything else makes the JSON invalid.
void project(const fs::path& root, const std::string& id, const std::string& meta_rest) {
  testing::write_file(root / id / "project.json",
                      R"({"meta":{"id":")" + id + R"(","title":")" + id + "\"" + meta_rest + "}}");
}
// The path goes in without JSON escaping, so a folder name holding a quote or a backslash would
// break the document.
std::string repo_field(const fs::path& repo) { return R"(,"repo":")" + repo.string() + "\""; }

// Git's own message goes to standard output with the rest, so a failed command shows it in the
// assertion. ASSERT_EQ returns from this helper only: the calling test is marked failed but runs
// on.
void sh(const std::string& command) {
  auto r = testing::run_shell(command + " 2>&1");
  ASSERT_EQ(r.code, 0) << command << "\n" << r.out;
}
// The identity is given on the command line so that commits work on a machine with no git user
// configured. The trailing blank lets callers append the subcommand directly. The path stands in
// single quotes and so must not contain one.
std::string git_scan(const fs::path& repo) { return "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t "; }

// The pointer leads into `snap` and lives no longer than it does; a call on a temporary snapshot
// must use the result within the same expression. Null when the project is not listed.
const json::Value* entry(const json::Value& snap, std::string_view id) {
  for (const auto& e : snap.find("projects")->as_array())
    if (e.find("projectId")->as_string() == id) return &e;
  return nullptr;
}

// Keeps the snapshot's order, so comparing the result with a vector checks the sorting by id as
// well as which projects are there.
std::vector<std::string> ids_scan(const json::Value& snap) {
  std::vector<std::string> out;
  for (const auto& e : snap.find("projects")->as_array()) out.push_back(e.find("projectId")->as_string());
  return out;
}

// Waits until the registry's snapshot satisfies `ok` (the watch thread
// refreshes on its own); the last snapshot either way.
json::Value wait_for(Registry& r, const std::function<bool(const json::Value&)>& ok) {
  // A steady clock keeps the deadline independent of changes to the system time, and the scale
  // stretches it for slow builds. Running out of time is no failure here: the caller's own
  // expectation on the returned snapshot reports what was really there.
  const auto until = std::chrono::steady_clock::now() + 15s * rez::testing::kTimeScale;
  json::Value snap = snapshot(r);
  while (!ok(snap) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    snap = snapshot(r);
  }
  return snap;
}

// Gives 0 both for a project that is absent and for one listed without worktrees; a test that must
// tell the two apart needs `entry` or `ids_scan`.
std::size_t count_worktrees(const json::Value& snap, std::string_view id) {
  const auto* e = entry(snap, id);
  return e ? e->find("worktrees")->as_array().size() : 0;
}

// Eight projects meet three fates: p1 and p2 are listed, p3, p6 and p7 appear with an error, and
// p4 (archived), p5 (a blank path) and p8 (no path) are left out altogether.
TEST(WorktreeScan, EveryProjectWithARepositoryIsListedOrSaysWhyNot) {
  PlainFolders plain;
  control_plane::InProcess plane;
  testing::TempDir code;
  // Git reports resolved paths, so a temporary folder reached through a symbolic link would not
  // compare equal unless it is made canonical first.
  const fs::path base = fs::canonical(code.path());
  const fs::path repo = base / "repo", side = base / "repo-side", plain_dir = base / "not-git";
  fs::create_directories(plain_dir);
  // The empty commit comes before `worktree add` because the new branch needs a commit to start
  // from, and the heads compared below need a hash.
  sh("git init -q -b main '" + repo.string() + "' && " + git_scan(repo) + "commit -q --allow-empty -m one && " + git_scan(repo) +
     "worktree add -q '" + side.string() + "' -b side");
  const fs::path& root = plane.root();
  project(root, "p1", repo_field(repo));
  project(root, "p2", R"(,"repo":"  )" + side.string() + R"(  ")");  // the same repository, blanks around
  project(root, "p3", R"(,"repo":"rel/x")");
  project(root, "p4", repo_field(repo) + R"(,"archived":true)");
  project(root, "p5", R"(,"repo":"   ")");
  project(root, "p6", repo_field(base / "gone"));
  project(root, "p7", repo_field(plain_dir));
  project(root, "p8", "");

  auto a = plane.call("GET", "/api/worktrees");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value snap = a.json();
  EXPECT_EQ(ids_scan(snap), (std::vector<std::string>{"p1", "p2", "p3", "p6", "p7"}));

  const auto* p1 = entry(snap, "p1");
  ASSERT_TRUE(p1);
  // rev-parse ends its output with a newline; the first 40 characters are the hash alone.
  const std::string head = testing::run_shell(git_scan(repo) + "rev-parse HEAD").out.substr(0, 40);
  // Comparing the written text pins the field names, their order and the main worktree coming
  // first, not just the values.
  EXPECT_EQ(json::write(*p1->find("worktrees")),
            R"([{"path":")" + repo.string() + R"(","head":")" + head + R"(","branch":"main","isMain":true},)" +
                R"({"path":")" + side.string() + R"(","head":")" + head + R"(","branch":"side","isMain":false}])");
  // Without a selection the field is present and null, whereas `error` and `failure` are missing
  // entirely when the listing worked.
  EXPECT_EQ(json::write(*p1->find("selected")), "null");
  EXPECT_EQ(p1->find("error"), nullptr);
  EXPECT_EQ(p1->find("failure"), nullptr);
  // One repository, one listing: both projects carry its generation.
  const auto* p2 = entry(snap, "p2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->find("repo")->as_string(), side.string());
  EXPECT_EQ(json::write(*p2->find("worktrees")), json::write(*p1->find("worktrees")));
  EXPECT_GT(p1->find("generation")->as_uint(), 0u);
  EXPECT_EQ(p2->find("generation")->as_uint(), p1->find("generation")->as_uint());
  EXPECT_EQ(p2->find("epoch")->as_uint(), p1->find("epoch")->as_uint());
  EXPECT_EQ(plane.state().worktrees->scans.size(), 1u);
  EXPECT_EQ(plane.state().worktrees->run_paths.begin()->second, repo);  // the first project's folder

  struct Refused {
    const char* id;
    std::string error_start, kind;
  } refused[] = {
      {"p3", "the repository path must be absolute, not 'rel/x'", "repo-unavailable"},
      {"p6", "there is no directory at " + (base / "gone").string(), "repo-unavailable"},
      {"p7", "fatal: not a git repository", "repo-unavailable"},
  };
  for (const auto& c : refused) {
    const auto* e = entry(snap, c.id);
    ASSERT_TRUE(e) << c.id;
    // Only the start is compared, since git's own sentence for p7 goes on after these words.
    EXPECT_TRUE(e->find("error")->as_string().starts_with(c.error_start)) << c.id << ": " << json::write(*e);
    EXPECT_EQ(e->find("failure")->find("kind")->as_string(), c.kind) << c.id;
    EXPECT_EQ(e->find("failure")->find("hint")->as_string(),
              "This project's repository path no longer points at a Git repository.");
    EXPECT_EQ(json::write(*e->find("worktrees")), "[]") << c.id;
    // These projects never got as far as a stored listing, so their generation stays 0, while p1
    // and p2 carry one above 0.
    EXPECT_EQ(e->find("generation")->as_uint(), 0u) << c.id;
  }

  // A selection goes with its project at the next scan; a project archived
  // since is gone with it.
  ASSERT_EQ(plane.call("POST", "/api/projects/p2/worktree-select", R"({"path":")" + side.string() + "\"}").status, 200);
  // The counterpart to p2: p1 stays in the scan, so its selection must survive the rescan that
  // drops p2's. Both name the same worktree, which shows that selections are kept per project and
  // not per repository.
  ASSERT_EQ(plane.call("POST", "/api/projects/p1/worktree-select", R"({"path":")" + side.string() + "\"}").status, 200);
  EXPECT_EQ(entry(plane.call("GET", "/api/worktrees").json(), "p2")->find("selected")->as_string(), side.string());
  project(root, "p2", repo_field(side) + R"(,"archived":true)");
  fs::remove_all(root / "p3");
  auto again = plane.call("POST", "/api/worktrees/rescan");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ids_scan(again.json()), (std::vector<std::string>{"p1", "p6", "p7"}));
  EXPECT_FALSE(plane.state().worktrees->selected("p2"));
  EXPECT_EQ(entry(again.json(), "p1")->find("selected")->as_string(), side.string());
}

// Project a names the linked worktree and b the main one, but both resolve to one common git
// directory and so share one listing. Git runs in the folder kept in `run_paths`, at first a's;
// once that folder is deleted, the next scan has to move to b's, or b would lose its listing
// through a's missing folder.
TEST(WorktreeScan, ARepositorySharedByTwoProjectsIsListedFromTheOtherWhenTheFirstFolderGoes) {
  PlainFolders plain;
  testing::TempDir code, root;
  const fs::path base = fs::canonical(code.path());
  const fs::path repo = base / "repo", side = base / "side";
  sh("git init -q -b main '" + repo.string() + "' && " + git_scan(repo) + "commit -q --allow-empty -m one && " + git_scan(repo) +
     "worktree add -q '" + side.string() + "' -b side");
  project(root.path(), "a", repo_field(side));
  project(root.path(), "b", repo_field(repo));
  auto r = make_registry(root.path());
  collect_all(*r);
  ASSERT_EQ(r->run_paths.size(), 1u);
  EXPECT_EQ(r->run_paths.begin()->second, side);

  sh(git_scan(repo) + "worktree remove '" + side.string() + "'");
  collect_all(*r);
  const json::Value snap = snapshot(*r);
  EXPECT_EQ(entry(snap, "a")->find("error")->as_string(), "there is no directory at " + side.string());
  const auto* b = entry(snap, "b");
  EXPECT_EQ(b->find("error"), nullptr) << json::write(*b);
  EXPECT_EQ(count_worktrees(snap, "b"), 1u);
  EXPECT_EQ(r->run_paths.begin()->second, repo);
}

// Generations decide which listing stays, not the order in which they finish. The test plants a
// listing with generation 1000, sees a refresh with a lower number leave it alone, then raises the
// counter and sees the next refresh replace it.
TEST(WorktreeScan, AnOlderListingNeverReplacesANewerOne) {
  PlainFolders plain;
  testing::TempDir code, root;
  const fs::path repo = fs::canonical(code.path()) / "repo";
  sh("git init -q -b main '" + repo.string() + "' && " + git_scan(repo) + "commit -q --allow-empty -m one");
  project(root.path(), "p1", repo_field(repo));
  auto r = make_registry(root.path());
  collect_all(*r);
  ASSERT_EQ(r->scans.size(), 1u);
  const fs::path dir = r->scans.begin()->first;
  EXPECT_EQ(dir, repo / ".git");
  // A listing stored under a generation later than any refresh takes now.
  {
    // The scan above also started the watch, whose thread may refresh this same map, so the write
    // takes the lock.
    std::unique_lock lk(r->scans_m);
    r->scans[dir] = RepoScan{{Worktree{"/newer", "abc", std::nullopt, false}}, std::nullopt, 1000};
  }
  refresh_repo(*r, dir);
  EXPECT_EQ(r->scans[dir].generation, 1000u);
  EXPECT_EQ(r->scans[dir].worktrees.at(0).path, "/newer");
  // A refresh advances the counter before it uses it: from 2000 it takes 2001, which is above the
  // stored 1000, so the real listing wins.
  r->generation = 2000;
  refresh_repo(*r, dir);
  EXPECT_EQ(r->scans[dir].generation, 2001u);
  EXPECT_EQ(r->scans[dir].worktrees.at(0).path, repo.string());
}

TEST(WorktreeWatch, WorktreesAddedAndRemovedAndNewCommitsShowWithoutARescan) {
  PlainFolders plain;
  testing::TempDir code, root;
  const fs::path base = fs::canonical(code.path());
  const fs::path repo = base / "repo", side = base / "side";
  sh("git init -q -b main '" + repo.string() + "' && " + git_scan(repo) + "commit -q --allow-empty -m one");
  project(root.path(), "p1", repo_field(repo));
  auto r = make_registry(root.path());
  // The first snapshot runs the first scan, which also sets up the watch; the changes below are
  // made only after that.
  ASSERT_EQ(count_worktrees(snapshot(*r), "p1"), 1u);
  ASSERT_EQ(r->watchers.size(), 1u);

  // The first linked worktree makes the worktrees folder: the watch is
  // re-armed to see inside it.
  sh(git_scan(repo) + "worktree add -q '" + side.string() + "' -b side");
  EXPECT_EQ(count_worktrees(wait_for(*r, [](const json::Value& s) { return count_worktrees(s, "p1") == 2; }), "p1"), 2u);

  // Index 0 is the main worktree and 1 the linked one. `at(1)` needs a snapshot with two entries,
  // so these helpers are used on it only after the wait for two and before the removal.
  auto head_of = [](const json::Value& s, std::size_t i) {
    return s.find("projects")->as_array().at(0).find("worktrees")->as_array().at(i).find("head")->as_string();
  };
  // A change that touches only the linked worktree's own HEAD, inside the
  // new folder.
  auto on_branch = [](const json::Value& s) {
    return s.find("projects")->as_array().at(0).find("worktrees")->as_array().at(1).find("branch") != nullptr;
  };
  // Detaching rewrites the linked worktree's HEAD while no branch moves, and a detached worktree
  // is listed without a `branch` field.
  sh("git -C '" + side.string() + "' checkout -q --detach");
  EXPECT_FALSE(on_branch(wait_for(*r, [&](const json::Value& s) { return !on_branch(s); })));
  const std::string before = head_of(snapshot(*r), 1);
  sh(git_scan(side) + "commit -q --allow-empty -m two");
  const std::string after = testing::run_shell(git_scan(side) + "rev-parse HEAD").out.substr(0, 40);
  EXPECT_EQ(head_of(wait_for(*r, [&](const json::Value& s) { return head_of(s, 1) == after; }), 1), after) << before;

  // The last linked worktree gone takes the folder with it.
  sh(git_scan(repo) + "worktree remove '" + side.string() + "'");
  EXPECT_EQ(count_worktrees(wait_for(*r, [](const json::Value& s) { return count_worktrees(s, "p1") == 1; }), "p1"), 1u);
  // On a branch, a commit leaves the HEAD file as it is and moves the file under refs/heads, so
  // this change is seen through the recursive watch on refs. It also shows that the watch still
  // works after the worktrees folder went.
  sh(git_scan(repo) + "commit -q --allow-empty -m three");
  const std::string main_head = testing::run_shell(git_scan(repo) + "rev-parse HEAD").out.substr(0, 40);
  EXPECT_EQ(head_of(wait_for(*r, [&](const json::Value& s) { return head_of(s, 0) == main_head; }), 0), main_head);

  // A project that leaves the scan takes its repository's watch along.
  fs::remove_all(root.path() / "p1");
  collect_all(*r);
  // The watchers are shared with the watch threads, so the map is read under its lock.
  std::lock_guard lk(r->watchers_m);
  EXPECT_TRUE(r->watchers.empty());
}

TEST(WorktreeScan, ANewProjectIsTakenInWithoutARescan) {
  PlainFolders plain;
  control_plane::InProcess plane;
  testing::TempDir code;
  const fs::path repo = fs::canonical(code.path()) / "repo";
  sh("git init -q -b main '" + repo.string() + "' && " + git_scan(repo) + "commit -q --allow-empty -m one");
  // This first request has to come before the project is made. A nudge does nothing until the
  // first scan ran, and without the request `wait_for` would run that scan itself and find the
  // project even if the route asked for nothing.
  ASSERT_EQ(ids_scan(plane.call("GET", "/api/worktrees").json()), std::vector<std::string>{});
  auto made = plane.call("POST", "/api/projects",
                         R"({"id":"p1","title":"P1","projectType":"coding","folder":")" + repo.string() + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Well before the 60-second pass.
  const auto snap = wait_for(*plane.state().worktrees, [](const json::Value& s) { return count_worktrees(s, "p1") == 1; });
  EXPECT_EQ(count_worktrees(snap, "p1"), 1u) << json::write(snap);
}

// Each route that changes which repository a project uses, or whether the
// project is scanned at all, asks for a scan: the change shows well before
// the 60-second pass.
TEST(WorktreeScan, SettingsArchiveAndDeleteAreTakenInWithoutARescan) {
  PlainFolders plain;
  control_plane::InProcess plane;
  testing::TempDir code;
  const fs::path repo = fs::canonical(code.path()) / "repo";
  sh("git init -q -b main '" + repo.string() + "' && " + git_scan(repo) + "commit -q --allow-empty -m one");
  // Written straight to disk without a repository, so the first scan leaves it out and the steps
  // below start from a count of 0.
  project(plane.state().root, "p1", "");
  ASSERT_EQ(ids_scan(plane.call("GET", "/api/worktrees").json()), std::vector<std::string>{});
  struct Step {
    const char* what;
    const char* method;
    std::string path, body;
    std::size_t worktrees;
  };
  // The steps build on each other and must keep this order. The expected counts alternate 1, 0, 1,
  // 0, so a snapshot left over from the step before can never satisfy the wait.
  const std::vector<Step> steps{
      {"the repository set in the settings", "POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + "\"}", 1},
      {"archived", "POST", "/api/projects/p1/archive", R"({"archived":true})", 0},
      {"brought back", "POST", "/api/projects/p1/archive", R"({"archived":false})", 1},
      {"deleted", "DELETE", "/api/projects/p1", "", 0},
  };
  for (const auto& s : steps) {
    auto done = plane.call(s.method, s.path, s.body);
    ASSERT_EQ(done.status, 200) << s.what << ": " << done.body;
    const auto snap =
        wait_for(*plane.state().worktrees, [&](const json::Value& x) { return count_worktrees(x, "p1") == s.worktrees; });
    EXPECT_EQ(count_worktrees(snap, "p1"), s.worktrees) << s.what << ": " << json::write(snap);
  }
}

// For dubious ownership, the path quoted in git's text is preferred to the configured one
// (/srv/code/app, not /r); without it the configured path is used, with backslashes turned to
// slashes. A path containing `$(` gets no command, since a shell would expand it even inside
// double quotes. The capitals in two of the cases show that matching ignores case.
TEST(WorktreeFailure, TheErrorTextSaysWhatThePersonCanDo) {
  struct Case {
    std::string error, repo, kind;
    std::optional<std::string> command;
  } cases[] = {
      {"could not run git: No such file or directory. Is it installed?", "/r", "git-missing", {}},
      {"fatal: detected dubious ownership in repository at '/srv/code/app'\nTo add an exception ...", "/r",
       "dubious-ownership", R"(git config --global --add safe.directory "/srv/code/app")"},
      {"fatal: detected Dubious Ownership", "C:\\work\\my app", "dubious-ownership",
       R"(git config --global --add safe.directory "C:/work/my app")"},
      {"fatal: detected dubious ownership in repository at '/srv/$(touch x)'", "/r", "dubious-ownership", {}},
      {"git rev-parse gave up after 5s", "/r", "timeout", {}},
      {"Agreeing to the Xcode/iOS license requires admin privileges", "/r", "xcode-license",
       "sudo xcodebuild -license accept"},
      {"xcrun: error: no developer tools were found", "/r", "developer-tools", "xcode-select --install"},
      {"fatal: cannot open '.git/HEAD': Permission denied", "/r", "permission", {}},
      {"Operation not permitted", "/r", "permission", {}},
      {"there is no directory at /x", "/x", "repo-unavailable", {}},
      {"fatal: not a git repository (or any of the parent directories): .git", "/r", "repo-unavailable", {}},
      {"the repository path must be absolute, not 'x'", "x", "repo-unavailable", {}},
      {"something else", "/r", "unknown", {}},
  };
  for (const auto& c : cases) {
    const json::Value f = classify_failure(c.error, c.repo);
    EXPECT_EQ(f.find("kind")->as_string(), c.kind) << c.error;
    const auto* command = f.find("command");
    // An empty `command` in the table demands that the field be absent, not merely blank.
    EXPECT_EQ(command ? std::optional<std::string>(command->as_string()) : std::nullopt, c.command) << c.error;
    EXPECT_FALSE(f.find("hint")->as_string().empty());
  }
}

}  // namespace
}  // namespace rez::worktrees
