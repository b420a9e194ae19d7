// Publishing a project with no repository and its first commit on the real
// program, with a loopback stub standing in for the GitHub REST API
// (REZ_GITHUB_API_BASE) and no gh on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using rez::testing::HttpStub;

// Returns stdout, trailing newline included, which is why the expected values end in "\n". A
// non-zero exit is reported without stopping the test.
std::string git_out(const fs::path& repo, const std::string& args) {
  auto r = rez::testing::run_shell("git -C '" + repo.string() + "' " + args);
  EXPECT_EQ(r.code, 0) << args << ": " << r.err;
  return r.out;
}

TEST(RepoPublishKivd, APublishedProjectGetsItsRepositoryAndAFirstCommitWithoutWhatIsExcluded) {
  // Knows the two calls publishing needs: who the token belongs to, and creating a repository. The
  // creation answer is fixed to p2 whatever was asked, and other requests get a 404.
  HttpStub github([](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    if (s.method == "GET" && s.target == "/user") {
      r.body = R"({"login":"octo"})";
    } else if (s.method == "POST" && s.target == "/user/repos") {
      r.status = 201;
      r.body = R"({"name":"p2","owner":{"login":"octo"},"html_url":"https://github.com/octo/p2",)"
               R"("clone_url":"https://github.com/octo/p2.git"})";
    } else {
      r.status = 404;
      r.body = R"({"message":"Not Found"})";
    }
    return r;
  });
  // The empty token makes the first server count as not connected; the address sends the GitHub
  // client to the stub.
  std::map<std::string, std::string> env = {
      {"DOZ_IRODAZ", "off"},
      {"GITHUB_TOKEN", ""},
      {"REZ_GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(github.port())},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  // Run once for each server, as each is started separately. "repo":false leaves the project
  // without a repository, so publishing has to place one.
  const auto new_project = [](const kf::Served& s) {
    auto made = kf::call(s.port, "POST", "/api/projects", R"({"id":"p2","title":"P2","repo":false})", "ui");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200u) << made->body;
  };
  {
    kf::Served s(env);
    ASSERT_TRUE(s.healthy);
    new_project(s);
    auto refused = s.call("POST", "/api/projects/p2/repo/publish", "{}");
    EXPECT_EQ(refused.status, 412u) << refused.body;
    // The refusal comes before any request leaves for GitHub.
    EXPECT_TRUE(github.seen().empty());
  }

  // Only the token changes, so the different outcome below comes from being connected.
  env["GITHUB_TOKEN"] = "ght-5";
  kf::Served s(env);
  ASSERT_TRUE(s.healthy);
  new_project(s);
  auto published = s.call("POST", "/api/projects/p2/repo/publish", "{}");
  ASSERT_EQ(published.status, 200u) << published.body;
  const auto p = published.json();
  EXPECT_EQ(kf::str(p, "name"), "p2");
  // Publishing asks for a first commit by default, but the folder it has just made is empty. So
  // there is no commit, the push is skipped, and the reason says so while the call still succeeds.
  EXPECT_EQ(kf::member(p, "remoteAdded"), rez::json::Value(true)) << published.body;
  EXPECT_EQ(kf::member(p, "committed"), rez::json::Value(false));
  EXPECT_EQ(kf::member(p, "pushed"), rez::json::Value(false));
  EXPECT_EQ(kf::str(p, "reason"), "no commits yet");

  const fs::path repo = s.home.root() / "p2" / "repo";
  auto project = s.call("GET", "/api/projects/p2");
  ASSERT_EQ(project.status, 200u) << project.body;
  // Searches for the path as a quoted JSON string, so escaping matches and a longer path does not.
  EXPECT_NE(project.body.find(rez::json::write(rez::json::Value(repo.string()))), std::string::npos) << project.body;
  // symbolic-ref reads the branch name even while the branch has no commit.
  EXPECT_EQ(git_out(repo, "symbolic-ref --short HEAD"), "main\n");
  EXPECT_EQ(git_out(repo, "remote get-url origin"), "https://github.com/octo/p2.git\n");
  for (const auto& seen : github.seen()) EXPECT_EQ(seen.header("authorization"), "Bearer ght-5");

  // One file that belongs in the commit and two that must stay out: the environment file and the
  // dependency folder.
  rez::testing::write_file(repo / "a.txt", "a\n");
  rez::testing::write_file(repo / ".env", "SECRET=1\n");
  rez::testing::write_file(repo / "node_modules" / "x" / "y.js", "x\n");
  auto first = s.call("POST", "/api/projects/p2/repo/first-commit", "{}");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(kf::member(first.json(), "committed"), rez::json::Value(true)) << first.body;
  EXPECT_EQ(git_out(repo, "ls-tree -r --name-only HEAD"), "a.txt\n");
  // A repository with a commit is left as it is: the call succeeds with committed false, and the
  // count stays at 1.
  auto again = s.call("POST", "/api/projects/p2/repo/first-commit", "{}");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(kf::member(again.json(), "committed"), rez::json::Value(false)) << again.body;
  EXPECT_EQ(git_out(repo, "rev-list --count HEAD"), "1\n");
}

}  // namespace
