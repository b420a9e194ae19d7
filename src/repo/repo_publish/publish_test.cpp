// First commit and publishing through the real control plane, on real
// repositories: GitHub's side answers from this test (its client is its own
// module's) with a bare repository here as the clone address, so the push
// is real.
#include "repo/repo_publish/publish.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::repo_publish {
namespace {

namespace fs = std::filesystem;
using testing::run_shell;

// What one create-or-reuse call was given, kept so the tests can check what publishing passed on.
struct Asked {
  std::string name;
  bool is_private = false;
  std::optional<std::string> description;
};
std::mutex g_mu;
std::vector<Asked> g_asked;
// The bare repository that takes the place of the remote; SetUp makes a new one for each test.
fs::path g_bare;
std::vector<std::string> g_made;

std::optional<std::string> test_token() { return std::string("ght-1"); }
// The name decides the outcome: "taken" and "broken" give the two kinds of refusal, and other
// names succeed. The call is recorded before that choice, so refused names show up in g_asked too.
// `created` is true the first time a name is seen and false after that, as when a repository is
// reused.
std::expected<GithubRepo, GithubRefusal> test_create(std::string_view token, std::string_view name, bool is_private,
                                                     const std::optional<std::string>& description) {
  std::lock_guard lock(g_mu);
  EXPECT_EQ(token, "ght-1");
  g_asked.push_back({std::string(name), is_private, description});
  if (name == "taken") return std::unexpected(GithubRefusal{true, "taken"});
  if (name == "broken") return std::unexpected(GithubRefusal{false, "GitHub answered 500"});
  const bool created = std::find(g_made.begin(), g_made.end(), name) == g_made.end();
  if (created) g_made.emplace_back(name);
  return GithubRepo{"https://github.com/octo/" + std::string(name),
                    "https://github.com/octo/" + std::string(name) + ".git", "octo", std::string(name), created};
}

// Runs a shell command inside the repository and returns its stdout. A failure is reported but
// does not stop the test.
std::string publish_git(const fs::path& repo, const std::string& cmd) {
  auto r = run_shell("cd '" + repo.string() + "' && " + cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
  return r.out;
}

// A control plane with its own bare remote for each test. The GitHub side is shared by the whole
// process, so it is emptied before and after; a test that wants to be connected sets it itself.
struct Publish : ::testing::Test {
  void SetUp() override {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    // Runs after the members are built, so it also replaces a side that building `plane` may have
    // set.
    set_github_side({});
    std::lock_guard lock(g_mu);
    g_asked.clear();
    g_made.clear();
    g_bare = bare_dir.path() / "remote.git";
    ASSERT_EQ(run_shell("git init -q --bare '" + g_bare.string() + "'").code, 0);
  }
  void TearDown() override { set_github_side({}); }
  testing::TempDir bare_dir;
  control_plane::InProcess plane;
};

TEST_F(Publish, NotConnectedComesFirstThenTheRepositoryIsPlacedCommittedAndPushed) {
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p2","title":"P2","projectType":"coding","repo":false})").status,
            200);
  // The project "nope" was never created and still gets 412, not an unknown-project error: the
  // connection is checked before the project is read.
  for (const char* id : {"p2", "nope"}) {
    auto a = plane.call("POST", std::string("/api/projects/") + id + "/repo/publish", "{}");
    EXPECT_EQ(a.status, 412) << a.body;
    EXPECT_EQ(a.body,
              R"({"error":"GitHub is not connected","hint":"Connect GitHub in Settings → GitHub (a personal access token, or sign in to the gh CLI) before publishing a repository."})");
  }
  set_github_side({&test_token, &test_create});

  auto first = plane.call("POST", "/api/projects/p2/repo/publish", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as a whole string, so member names and their order are fixed here as well.
  EXPECT_EQ(first.body, R"({"htmlUrl":"https://github.com/octo/p2","cloneUrl":"https://github.com/octo/p2.git",)"
                        R"("owner":"octo","name":"p2","remoteAdded":true,"committed":false,"pushed":false,"reason":"no commits yet"})");
  const fs::path repo = plane.root() / "p2" / "repo";
  auto p = project_reads::get(plane.root(), "p2");
  ASSERT_TRUE(p);
  // The folder publishing placed has to be recorded in the project, or the later calls would not
  // find it.
  EXPECT_EQ(p->meta.repo.value_or(""), repo.string());
  EXPECT_EQ(publish_git(repo, "git symbolic-ref HEAD"), "refs/heads/main\n");
  EXPECT_EQ(publish_git(repo, "git remote get-url origin"), "https://github.com/octo/p2.git\n");
  // "GitHub" is the bare repository here.
  publish_git(repo, "git config url.'file://" + g_bare.string() + "'.insteadOf https://github.com/octo/p2.git");

  testing::write_file(repo / "a.txt", "a\n");
  testing::write_file(repo / ".env", "SECRET=1\n");
  testing::write_file(repo / "node_modules/x/y.js", "x\n");
  auto committed = plane.call("POST", "/api/projects/p2/repo/first-commit", "{}");
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(committed.body, R"({"committed":true})");
  EXPECT_EQ(publish_git(repo, "git ls-tree -r --name-only HEAD"), "a.txt\n");
  EXPECT_EQ(publish_git(repo, "git log -1 --format=%s"), "Initial commit\n");
  // The message has no effect, because the repository already has its first commit.
  EXPECT_EQ(plane.call("POST", "/api/projects/p2/repo/first-commit", R"({"message":"again"})").body,
            R"({"committed":false})");

  // Again: the repository is reused, origin is the same, the branch goes up.
  auto second = plane.call("POST", "/api/projects/p2/repo/publish", R"({"visibility":"Public"})");
  ASSERT_EQ(second.status, 200) << second.body;
  const json::Value v = second.json();
  // Origin was added by the first publish and the commit made by first-commit, so this call only
  // pushes. With nothing to explain, "reason" is left out of the answer.
  EXPECT_FALSE(v.find("remoteAdded")->as_bool());
  EXPECT_FALSE(v.find("committed")->as_bool());
  EXPECT_TRUE(v.find("pushed")->as_bool());
  EXPECT_EQ(v.find("reason"), nullptr);
  // The same commit id on both sides shows that the push really arrived.
  EXPECT_EQ(publish_git(g_bare, "git rev-parse main"), publish_git(repo, "git rev-parse HEAD"));
  std::lock_guard lock(g_mu);
  ASSERT_EQ(g_asked.size(), 2u);
  // The first call named no visibility, and absent means private.
  EXPECT_TRUE(g_asked[0].is_private);
  EXPECT_TRUE(g_asked[1].is_private) << "only \"public\" exactly makes it public";
}

TEST_F(Publish, NamesTakenNamesAndAnOriginElsewhereAreRefused) {
  set_github_side({&test_token, &test_create});
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p3","title":"P3","projectType":"coding"})").status, 200);
  const std::string bad_tail =
      "' is not a valid repository name — use letters, digits, '_', '.', '-' only, up to 100 characters";
  // An empty `error` means only the status is checked, as for the 422, where the body does not fit
  // its record. The name of 101 characters is one over the limit.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":"a b"})", 400, "'a b" + bad_tail},
      {R"({"name":"caf\u00e9"})", 400, "'café" + bad_tail},
      {R"({"name":")" + std::string(101, 'x') + R"("})", 400, "'" + std::string(101, 'x') + bad_tail},
      {R"({"name":"taken"})", 409, "a repository named 'taken' already exists under a different account"},
      {R"({"name":"broken"})", 400, "GitHub answered 500"},
      {R"({"name":42})", 422, ""},
  };
  // None of these cases gets as far as origin: they fail at the body, the name or the creation.
  // That is why origin can still be added by hand below.
  for (const auto& c : cases) {
    auto a = plane.call("POST", "/api/projects/p3/repo/publish", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    if (!c.error.empty()) EXPECT_EQ(a.json().find("error")->as_string(), c.error) << c.body;
  }
  const fs::path repo = plane.root() / "p3" / "repo";
  publish_git(repo, "git remote add origin https://example.invalid/x.git");
  // The name is only spaces, so it trims to nothing and the id is used.
  auto elsewhere = plane.call("POST", "/api/projects/p3/repo/publish", R"({"name":"   ","description":"d"})");
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.body,
            R"({"error":"the 'origin' remote already points somewhere else","origin":"https://example.invalid/x.git"})");
  std::lock_guard lock(g_mu);
  ASSERT_FALSE(g_asked.empty());
  EXPECT_EQ(g_asked.back().name, "p3") << "a blank name is the project's id";
  EXPECT_EQ(g_asked.back().description.value_or(""), "d");
}

TEST_F(Publish, FirstCommitWithoutARepositoryPathNamesWhy) {
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p4","title":"P4","projectType":"coding","repo":false})").status,
            200);
  auto a = plane.call("POST", "/api/projects/p4/repo/first-commit", "{}");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.body.find("no repository path yet"), std::string::npos) << a.body;
  // A wrong type in the body gives 422 even for this project, so the body is checked before the
  // missing repository path is noticed.
  EXPECT_EQ(plane.call("POST", "/api/projects/p4/repo/first-commit", R"({"message":1})").status, 422);
}

}  // namespace
}  // namespace rez::repo_publish
