// The production audit and the canary through the real kivd over a real
// repository.
#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Runs a command inside the repository. When it fails, the ASSERT leaves only this helper; the
// calling test goes on with the failure recorded.
void in_repo(const fs::path& repo, const std::string& cmd) {
  auto r = testing::run_shell("cd '" + repo.string() + "' && " + cmd);
  ASSERT_EQ(r.code, 0) << cmd << ": " << r.err;
}

// Adds up the lines of all files of this name under root, so the test need not know where a
// project's folder lies. No such file gives 0, which lets the first run be checked as a
// difference.
std::size_t lines_of(const fs::path& root, const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename() == name) n += testing::read_lines(it->path()).size();
  return n;
}

TEST(ShipAuditOverHttp, AuditsTheCheckoutAndKeepsCanaryRuns) {
  testing::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  // Sets a name and address in the repository itself, so the commit works on a machine without a
  // global git identity.
  in_repo(repo, "git -c init.defaultBranch=main init -q && git config user.name t && git config user.email t@t");
  // The commit below tracks this file, which raises the auth block expected later.
  testing::write_file(repo / ".env", "KEY=1\n");
  in_repo(repo, "git add -A && git commit -qm first && git tag v0.1.0");

  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p3","title":"P3","repo":false})").status, 200u);
  // The path goes through json::write so that a quote or backslash in it still gives valid JSON.
  ASSERT_EQ(svc.call("POST", "/api/projects/p3/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status,
            200u);

  Answer got = svc.call("GET", "/api/projects/p3/prod-audit");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value audit = got.json();
  EXPECT_EQ(str(audit, "verdict"), "block");
  // No base was given in the request, so the tag made above is picked.
  EXPECT_EQ(str(audit, "base"), "v0.1.0");
  EXPECT_EQ(str(audit, "note"), "This is a report. It deployed nothing and rolled nothing back; the go stays a person's.");
  // A full SHA-1 commit id has 40 hex digits.
  EXPECT_EQ(member(audit, "head").as_string().size(), 40u);
  std::vector<std::string> ids;
  for (const auto& s : member(audit, "sections").as_array()) ids.push_back(str(s, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "checks", "migrations", "rollback", "observability", "auth"}));
  std::vector<std::string> blocks;
  for (const auto& b : member(audit, "blocks").as_array()) blocks.push_back(b.as_string());
  // Looks for one entry instead of comparing the whole list, since other sections may add blocks
  // of their own.
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), "Auth boundaries: .env is tracked by git: a secret file ships with the code."),
            blocks.end())
      << got.body;

  Answer nope = svc.call("GET", "/api/projects/p3/prod-audit?base=nope");
  EXPECT_EQ(nope.status, 400u);
  EXPECT_EQ(str(nope.json(), "error"), "`nope` is not a commit or tag of this repository");
  const fs::path out = d / "x";
  // The value starts with dashes, so git could read it as an option; the absent file shows that no
  // output was written.
  Answer flag = svc.call("GET", "/api/projects/p3/prod-audit?base=--output=" + out.string());
  EXPECT_EQ(flag.status, 400u);
  EXPECT_EQ(str(flag.json(), "error"), "'--output=" + out.string() + "' looks like a flag, not a value — refused");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(svc.call("GET", "/api/projects/nobody/prod-audit").status, 404u);

  // The canary: nothing stored, so unknown, and one more line in the log.
  const fs::path root = svc.home.dir.path();
  const std::size_t before = lines_of(root, "canary.jsonl");
  Answer run = svc.call("POST", "/api/projects/p3/canary", "{}");
  ASSERT_EQ(run.status, 200u) << run.body;
  EXPECT_EQ(str(run.json(), "verdict"), "unknown");
  EXPECT_TRUE(member(run.json(), "baseline").is_null());
  EXPECT_EQ(lines_of(root, "canary.jsonl"), before + 1);
  // This is the same instant as 12:00:00Z, but written with an offset, and so refused.
  Answer bad = svc.call("POST", "/api/projects/p3/canary", R"({"since":"2026-11-05T13:00:00+01:00"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(str(bad.json(), "error"), "`since` must look like 2026-11-05T12:00:00Z, not '2026-11-05T13:00:00+01:00'");
  ASSERT_EQ(svc.call("POST", "/api/projects/p3/canary", R"({"label":"second","services":["web"]})").status, 200u);
  Answer runs = svc.call("GET", "/api/projects/p3/canary");
  ASSERT_EQ(runs.status, 200u) << runs.body;
  const json::Value listed = runs.json();
  const auto& list = member(listed, "runs").as_array();
  // Three posts were made, and the one refused for its `since` left no line.
  ASSERT_EQ(list.size(), 2u) << runs.body;
  EXPECT_EQ(str(list[0], "label"), "second") << "newest first " << runs.body;
  EXPECT_EQ(str(list[0], "verdict"), "breached") << "an unknown service is absent, a block";
  EXPECT_FALSE(list[0].find("note")) << "the note is not kept";
}

}  // namespace
}  // namespace rez
