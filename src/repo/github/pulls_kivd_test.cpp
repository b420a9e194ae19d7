// POST /api/projects/:id/pulls on the real program, the project's origin
// an https://github.com address that git rewrites to a bare repository here,
// and a loopback stub standing in for GitHub's REST API that reads the bare
// repository to say which branches GitHub has.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using rez::testing::HttpStub;

// The stub keeps two kinds of state: branches are looked up in the bare repository on each
// request, so a push shows at once, and pull requests live in `opened`. `http` comes last so that
// the members its handler uses are built before it and destroyed after it.
struct FakeGitHub {
  fs::path bare;
  std::mutex mu;
  std::vector<std::string> opened;  // the bodies of the pull requests made
  HttpStub http{[this](const HttpStub::Seen& s) { return answer(s); }};

  HttpStub::Reply answer(const HttpStub::Seen& s) {
    HttpStub::Reply r;
    const std::string repo = "/repos/o/n";
    auto pull = [](const std::string& title) {
      return R"({"number":7,"state":"open","html_url":"https://github.com/o/n/pull/7","title":)" +
             rez::json::write(rez::json::Value(title)) + R"(,"head":{"ref":"feature","sha":"x"},"base":{"ref":"main"}})";
    };
    // Held for the whole answer, the git call included, so requests are answered one at a time and
    // `opened` is never read half changed.
    std::lock_guard lk(mu);
    if (s.target == repo) {
      r.body = R"({"default_branch":"main"})";
    } else if (s.target.starts_with(repo + "/branches/")) {
      // 10 is the length of `/branches/`: `/repos/o/n/branches/main` leaves `main`.
      const auto name = s.target.substr(repo.size() + 10);
      auto sha = rez::testing::run_shell("git --git-dir='" + bare.string() + "' rev-parse --verify -q refs/heads/" + name);
      if (sha.code != 0) {
        r.status = 404;
        r.body = R"({"message":"Branch not found"})";
      } else {
        // git ends the sha with a newline, which may not stand raw inside a JSON string.
        std::string id = sha.out;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        r.body = R"({"name":")" + name + R"(","commit":{"sha":")" + id + R"("},"protected":false})";
      }
    } else if (s.target.starts_with(repo + "/pulls?state=open")) {
      // Empty until a POST has been recorded, then one pull with the last title sent. This is what
      // lets the second call find the pull request already open.
      r.body = opened.empty() ? "[]" : "[" + pull(*rez::json::parse(opened.back())->find("title")->get_string()) + "]";
    } else if (s.target.starts_with(repo + "/pulls?state=closed")) {
      r.body = "[]";
    } else if (s.target.starts_with(repo + "/compare/")) {
      r.body = R"({"ahead_by":1})";
    } else if (s.method == "POST" && s.target == repo + "/pulls") {
      opened.push_back(s.body);
      r.status = 201;
      r.body = pull(*rez::json::parse(s.body)->find("title")->get_string());
    } else {
      r.status = 404;
      r.body = R"({"message":"Not Found"})";
    }
    return r;
  }
};

TEST(GithubPullsKivd, APullRequestOnGitHubIsOpenedOnceFromAPushedBranch) {
  rez::testing::TempDir remote;
  FakeGitHub gh;
  // Set before the server starts, since the handler needs it to look up branches.
  gh.bare = remote / "n.git";
  kf::Served s({{"DOZ_IRODAZ", "off"},
                {"GITHUB_TOKEN", "ght-9"},
                {"REZ_GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(gh.http.port())},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = kf::new_repo(s.home.root() / "r1");
  rez::testing::write_file(repo / "a.txt", "a\n");
  kf::git_at(repo, {"add", "-A"});
  kf::git_at(repo, {"commit", "-qm", "one"});
  kf::git_at(remote.path(), {"init", "-q", "--bare", "-b", "main", gh.bare.string()});
  kf::git_at(repo, {"remote", "add", "origin", "https://github.com/o/n.git"});
  // The configured origin keeps its github.com address, by which the project is recognised as
  // GitHub's, while git itself connects to the bare repository. It has to be in place before the
  // push below.
  kf::git_at(repo, {"config", "url.file://" + gh.bare.string() + ".insteadOf", "https://github.com/o/n.git"});
  // Only `main` is pushed here. `feature` stays local, so its presence in the bare repository
  // later proves that the program pushed it.
  kf::git_at(repo, {"push", "-q", "origin", "main"});
  kf::git_at(repo, {"checkout", "-q", "-b", "feature"});
  rez::testing::write_file(repo / "b.txt", "b\n");
  kf::git_at(repo, {"add", "-A"});
  kf::git_at(repo, {"commit", "-qm", "two"});
  kf::git_at(repo, {"checkout", "-q", "main"});
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + rez::json::write(rez::json::Value(repo.string())) + "}").status,
            200u);

  auto first = s.call("POST", "/api/projects/p1/pulls", R"({"branch":"feature","title":"  Add \t x ","push":true})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto a = first.json();
  EXPECT_EQ(kf::str(a, "host"), "github");
  EXPECT_EQ(kf::str(a, "repo"), "o/n");
  EXPECT_EQ(kf::member(a, "existing"), rez::json::Value(false));
  EXPECT_EQ(kf::member(kf::member(a, "pull"), "number"), rez::json::Value(std::uint64_t{7}));
  EXPECT_EQ(rez::testing::run_shell("git --git-dir='" + gh.bare.string() + "' rev-parse --verify -q refs/heads/feature").code, 0);
  {
    // The block frees the lock before the next call: the stub's handler takes the same mutex, so
    // holding it on would leave that request waiting.
    std::lock_guard lk(gh.mu);
    ASSERT_EQ(gh.opened.size(), 1u);
    // Sent as `  Add \t x `: the ends are trimmed and the run of blanks and tab inside becomes one
    // space.
    EXPECT_EQ(*rez::json::parse(gh.opened[0])->find("title"), rez::json::Value("Add x"));
  }
  auto again = s.call("POST", "/api/projects/p1/pulls", R"({"branch":"feature","title":"Add x","push":true})");
  ASSERT_EQ(again.status, 200u) << again.body;
  // The title matters little here: the open list now holds a pull for `feature`, so that one is
  // returned.
  EXPECT_EQ(kf::member(again.json(), "existing"), rez::json::Value(true));
  auto base = s.call("POST", "/api/projects/p1/pulls", R"({"branch":"main","title":"x"})");
  EXPECT_EQ(base.status, 400u);
  EXPECT_EQ(kf::str(base.json(), "error"),
            "'main' is the base branch: a pull request goes from a branch of its own into it, and this never pushes it");
  std::lock_guard lk(gh.mu);
  // Still one after three calls: the second found the open pull and the third was refused.
  EXPECT_EQ(gh.opened.size(), 1u);
  for (const auto& seen : gh.http.seen()) EXPECT_EQ(seen.header("authorization"), "Bearer ght-9");
}

}  // namespace
