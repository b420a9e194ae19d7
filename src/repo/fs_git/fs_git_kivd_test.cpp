// The commit detail route on the real kivd with a real repository under
// the Files root.
#include <gtest/gtest.h>

#include "base/json/write.hpp"

#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;

std::string kivd_git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = launch::run(launch::Command("git", all));
  EXPECT_TRUE(r && r->status.success());
  return r ? std::string(text::trim(r->out)) : std::string();
}

TEST(FsGitKivd, CommitDetailOfARepositoryUnderTheFilesRoot) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = s.home.root() / "p1/repo";
  fs::create_directories(repo);
  // The projects folder lies outside the test's home folder, so the Files
  // root is chosen to be it.
  ASSERT_EQ(s.call("PUT", "/api/fs/root", R"({"path":)" + json::write(json::Value(s.home.root().string())) + "}").status,
            200u);
  kivd_git(repo, {"init", "-q"});
  rez::testing::write_file(repo / "a.txt", "one\n");
  kivd_git(repo, {"add", "."});
  kivd_git(repo, {"commit", "-qm", "first"});
  const std::string head = kivd_git(repo, {"rev-parse", "HEAD"});

  auto got = s.call("GET", "/api/fs/git/commit/" + head + "?repo=p1/repo");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value j = got.json();
  std::string keys;
  for (const auto& [k, v] : j.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "hash short parents author email when whenRel subject refs files ");
  EXPECT_EQ(kf::str(j, "hash"), head);
  EXPECT_EQ(kf::str(j, "subject"), "first");
  ASSERT_EQ(kf::member(j, "files").as_array().size(), 1u);

  struct Case {
    std::string target;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/api/fs/git/commit/zz?repo=p1/repo", 400, "'zz' is not a commit hash"},
      {"/api/fs/git/commit/-p?repo=p1/repo", 400, "'-p' looks like a flag, not a value \u2014 refused"},
      {"/api/fs/git/commit/" + std::string(64, 'a') + "?repo=p1/repo", 400, ""},  // past the hash check: git's own refusal
      {"/api/fs/git/commit/" + head + "?repo=..", 400, "that path must be relative to the Files root and stay inside it"},
      {"/api/fs/git/commit/" + head + "?repo=p1/repo/.git", 403, "'.git' is not part of what the Files view shows"},
  };
  for (const auto& c : cases) {
    auto r = s.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.target << " " << r.body;
    else EXPECT_EQ(kf::str(r.json(), "error").find("is not a commit hash"), std::string::npos) << r.body;
  }
}

// The query is decoded before the handler on every read: a query that does
// not decode is refused as plain text, one that does reaches the route.
TEST(FsGitKivd, QueriesAreDecodedBeforeTheRoute) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const std::string refused = "Failed to deserialize query string: ";
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // the whole plain-text refusal; empty: a JSON answer
    std::string code;  // the JSON answer's code, when it has one
  } cases[] = {
      {"/api/fs/git/branches", 400, refused + "missing field `repo`", ""},
      {"/api/fs/git/branches?path=x&Repo=y", 400, refused + "missing field `repo`", ""},
      {"/api/fs/git/blame?repo=&path=a", 400, "", ""},
      {"/api/fs/git/tags?repo=a&repo=a", 400, refused + "duplicate field `repo`", ""},
      {"/api/fs/git/file?repo=a", 400, refused + "missing field `path`", ""},
      {"/api/fs/git/file?repo=a&path=b&max=-1", 400, refused + "invalid digit found in string", ""},
      {"/api/fs/git/log?repo=a&all=yes", 400, refused + "provided string was not `true` or `false`", ""},
      {"/api/fs/git/log?repo=a&limit=", 400, refused + "cannot parse integer from empty string", ""},
      {"/api/fs/git/repos", 200, "", ""},
      {"/api/fs/git/commit/abc", 400, refused + "missing field `repo`", ""},
      {"/api/fs/git/commit/zz?repo=p1/repo&zz=%ZZ", 404, "", ""},  // the route ran: no such repository
  };
  for (const auto& c : cases) {
    auto r = s.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.header("content-type").value_or("").rfind("text/plain", 0), 0u) << c.target;
    } else {
      EXPECT_EQ(r.body.find(refused), std::string::npos) << c.target << " " << r.body;
      if (!c.code.empty()) EXPECT_EQ(kf::str(r.json(), "code"), c.code) << c.target;
    }
  }
}

}  // namespace
