// The managed git hooks and the git trigger on the real program: a
// repository with a hook of its own gets REZ's in front of it, a commit runs
// both, the removal puts the first back byte for byte; a git automation
// starts one run for a commit and one for a burst.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/pattern.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// A body whose "runs" is not an array gives an empty list, so a caller that is polling simply
// tries again.
std::vector<json::Value> git_runs_of(const kf::Served& s, const std::string& id) {
  std::vector<json::Value> out;
  const json::Value body = s.call("GET", "/api/automations/" + id + "/runs").json();
  if (const json::Value& r = kf::member(body, "runs"); r.is_array())
    for (const auto& v : r.as_array()) out.push_back(v);
  return out;
}

// Asks every 250 ms until there are at least n runs or the limit is reached. Either way the last
// list read is returned, so it can be shorter or longer than n and the caller has to check its
// size.
std::vector<json::Value> wait_git_runs(const kf::Served& s, const std::string& id, std::size_t n,
                                   std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<json::Value> got;
  while (std::chrono::steady_clock::now() < until) {
    got = git_runs_of(s, id);
    if (got.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return got;
}

}  // namespace

// The order matters here: the state is read first, then the hooks are installed, tried with a real
// commit and removed. The last part calls the hook endpoint directly.
TEST(GitHooksOnKivd, InstalledInFrontOfAForeignHookAndRemoved) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  // A repository path with a quote and a space.
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  const fs::path t = s.home.root() / "it's here";
  fs::create_directories(t);
  // Within single quotes a shell has no escape for a quote, so each one closes the string, adds an
  // escaped quote and opens it again. The folder "it's here" is written as 'it'\''s here'.
  const std::string foreign = "#!/bin/sh\ntouch '" + rez::testing::replace_all((t / "chained").string(), "'", "'\\''") + "'\n";
  rez::testing::write_file(repo / ".git/hooks/post-commit", foreign);
  ::chmod((repo / ".git/hooks/post-commit").c_str(), 0755);

  const kf::Answer before = s.call("GET", "/api/automations/git-hooks?project=p1");
  ASSERT_EQ(before.status, 200u) << before.body;
  const json::Value b = before.json();
  EXPECT_EQ(json::write(kf::member(b, "installable")), "true");
  // The hook written above has no marker of REZ's and is reported as foreign. The other two names
  // have no file yet.
  EXPECT_EQ(json::write(kf::member(b, "hooks")),
            R"([{"name":"post-commit","state":"foreign","chained":false},{"name":"post-merge","state":"absent","chained":false},)"
            R"({"name":"pre-push","state":"absent","chained":false}])");

  const kf::Answer in = s.call("POST", "/api/automations/git-hooks/install", R"({"project":"p1"})");
  ASSERT_EQ(in.status, 200u) << in.body;
  EXPECT_EQ(json::write(kf::member(in.json(), "installed")), "true");
  const std::string managed = rez::testing::read_file(repo / ".git/hooks/post-commit");
  // The inner find gives the end of the first line and the outer one the end of the second. The
  // marker must therefore stand within the first two lines, not just somewhere in the file.
  EXPECT_NE(managed.substr(0, managed.find('\n', managed.find('\n') + 1)).find("rez-managed-git-hook"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((repo / ".git/hooks/post-commit").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type. Git skips a hook that is not
  // executable, so the mode matters as much as the content.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The hook that was there is kept beside the managed one, unchanged, so that it can be run from
  // there and put back later.
  EXPECT_EQ(rez::testing::read_file(repo / ".git/hooks/post-commit.rez-chained"), foreign);

  // An empty commit is enough to make Git run post-commit, and no file has to be staged for it.
  kf::git_at(repo, {"commit", "-q", "--allow-empty", "-m", "one"});
  // The marker file may appear a little after the commit returns, so it is awaited for up to 40
  // times 50 ms, which is 2 seconds.
  for (int i = 0; i < 40 && !fs::exists(t / "chained"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(t / "chained")) << "the foreign hook ran behind REZ's";

  const kf::Answer out = s.call("POST", "/api/automations/git-hooks/remove", R"({"project":"p1"})");
  ASSERT_EQ(out.status, 200u) << out.body;
  // Removal restores the state from before the install: the foreign hook is back under its own
  // name, its side copy is gone, and so is post-merge, which did not exist before.
  EXPECT_EQ(rez::testing::read_file(repo / ".git/hooks/post-commit"), foreign);
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/post-commit.rez-chained"));
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/post-merge"));

  // The hook's call: the token first.
  const std::string body = R"({"hook":"pre-commit","repo":")" + repo.string() + R"("})";
  // This body also names a hook that is not supported. The answer is 401 and not 400, which shows
  // that the token is checked before the body's hook name.
  auto no_token = kf::request(s.port, "POST", "/api/automations/git-hook", "127.0.0.1", {}, body);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401u);
  EXPECT_EQ(kf::str(no_token->json(), "error"), "bad hook token");
  // The running program writes its token to this file in the config folder, and the test reads it
  // from there.
  const json::Value endpoint =
      *json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
  const std::string token = kf::str(endpoint, "token");
  // The same body with the right token now gets as far as the hook name and is refused for that.
  auto wrong_hook = kf::request(s.port, "POST", "/api/automations/git-hook", "127.0.0.1", {{"X-REZ-Hook-Token", token}}, body);
  ASSERT_TRUE(wrong_hook);
  EXPECT_EQ(wrong_hook->status, 400u);
  EXPECT_EQ(kf::str(wrong_hook->json(), "error"), "hook must be one of post-commit, post-merge, pre-push");
  auto ok = kf::request(s.port, "POST", "/api/automations/git-hook", "127.0.0.1", {{"X-REZ-Hook-Token", token}},
                        R"({"hook":"post-commit","repo":")" + repo.string() + R"("})");
  ASSERT_TRUE(ok);
  // The call is accepted, but no git automation was created in this test, so nothing is watching
  // the repository.
  EXPECT_EQ(ok->body, R"({"ok":true,"watching":false})");
}

TEST(GitHooksOnKivd, GitTriggerRunsForACommitAndABurst) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  // The automation's action below names this script by its id.
  rez::testing::write_file(repo / ".rez/run.json", R"({"scripts":[{"id":"hello","command":"echo hello"}]})");
  // The branch has a commit before the watcher looks for the first time. That commit is part of
  // what it finds there and must not start a run.
  kf::git_at(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  ASSERT_EQ(s.call("POST", "/api/automations/git-hooks/install", R"({"project":"p1"})").status, 200u);
  // The trigger asks for "push" on main, and the local commits below are what starts it. Nothing
  // is pushed to a remote in this test.
  const kf::Answer made = s.call(
      "POST", "/api/automations",
      R"({"name":"On main","scope":{"project":"p1"},"trigger":{"kind":"git","events":["push"],"branch":"main"},)"
      R"("action":{"kind":"script","script":"hello"}})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "automation"), "id");
  kf::source_health(s, id);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the watcher's first look takes what is there

  rez::testing::write_file(repo / "a.txt", "a");
  kf::git_at(repo, {"add", "a.txt"});
  kf::git_at(repo, {"commit", "-q", "-m", "second"});
  // The commit's hash is read before further commits are made, to be compared with "after" in the
  // run's payload.
  const std::string sha = kf::git_at(repo, {"rev-parse", "HEAD"});
  auto got = wait_git_runs(s, id, 1, std::chrono::seconds(20));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(kf::str(kf::member(got[0], "trigger"), "kind"), "git");
  EXPECT_EQ(kf::str(kf::member(got[0], "payload"), "after"), sha) << json::write(got[0]);

  // Two commits follow each other directly, so the branch has moved twice by the time the watcher
  // has dealt with the change.
  kf::git_at(repo, {"commit", "-q", "--allow-empty", "-m", "third"});
  kf::git_at(repo, {"commit", "-q", "--allow-empty", "-m", "fourth"});
  got = wait_git_runs(s, id, 2, std::chrono::seconds(20));
  // The wait above ends with the second run. Six more seconds leave room for a third one, which
  // would appear if each commit of the burst had its own run. The expected two are one for
  // "second" and one for "third" and "fourth" together.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(git_runs_of(s, id).size(), 2u) << "a burst of two commits is one move";

  // A machine-wide pipeline trigger cannot watch anything.
  const kf::Answer pipe = s.call(
      "POST", "/api/automations",
      R"({"name":"Pipes","scope":{"project":null},"trigger":{"kind":"event","source":"pipeline"},)"
      R"("action":{"kind":"script","script":"hello"}})");
  // Creating the automation succeeds all the same. The refusal comes when its source is started,
  // so it is found in the health and not in this answer.
  ASSERT_EQ(pipe.status, 200u) << pipe.body;
  const std::string pid = kf::str(kf::member(pipe.json(), "automation"), "id");
  const json::Value h = kf::source_health(s, pid);
  EXPECT_EQ(json::write(kf::member(h, "ok")), "false");
  EXPECT_EQ(kf::str(h, "lastError"),
            "a pipeline trigger watches a project's own runs: make this a project's automation, not a machine-wide one");
}
