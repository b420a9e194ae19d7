// The generated files in a real git checkout: states and actions, edited
// files kept, stale workflows removed, the commit of exactly those files,
// and the written CI script run by the real node.
#include "pipeline/workflows/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::workflows {
namespace {

namespace fs = std::filesystem;
using namespace rez::pipeline;

// The document every test here starts from. With the manual test and the release both on,
// generate() plans four files, rez-release.yml among them; with the manual test off it plans
// three, which leaves a release workflow on disk stale. The artifact pattern is what the manifest
// run at the end matches against dist.
PipelineSpec doc() {
  PipelineSpec s;
  s.type = Kind::library;
  s.app = "shop";
  s.versioning.source = VersionRef{"package.json", "version"};
  s.stages.checks = {true, {"pnpm test"}, {}, std::nullopt, std::nullopt};
  s.stages.build = {true, {"pnpm build"}, {"dist/**/*.tgz"}, std::nullopt, std::nullopt};
  s.stages.manual_test.enabled = true;
  s.stages.release.enabled = true;
  return s;
}

// A throwaway repository whose one commit already holds package.json and .rez/pipeline.yaml. As no
// test changes the pipeline document afterwards, it can be among the paths to commit and still not
// show up in a commit. The identity is set in the repository itself, so commits do not depend on
// the machine's git settings.
struct Checkout {
  testing::TempDir dir;
  fs::path repo;
  Checkout() {
    repo = dir / "shop";
    fs::create_directories(repo);
    sh("git init -q -b main && git config user.name Tester && git config user.email t@example.com");
    testing::write_file(repo / "package.json", R"({"name":"shop","version":"1.2.3"})");
    testing::write_file(repo / ".rez/pipeline.yaml", "version: 1\n");
    sh("git add -A && git commit -qm first");
  }
  // A nonzero exit is reported as a test failure but does not stop the test, so commands meant to
  // fail go through testing::run_shell directly. The sibling out() checks no exit code: a failed
  // command shows there only as wrong text.
  testing::Ran sh(const std::string& cmd) const {
    testing::Ran r = testing::run_shell("cd '" + repo.string() + "' && " + cmd);
    EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
    return r;
  }
  std::string out(const std::string& cmd) const { return testing::run_shell("cd '" + repo.string() + "' && " + cmd).out; }
};

// Joins path, state and action into one string per entry and keeps the order, so a single
// comparison covers all of them.
std::vector<std::string> rows(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + " " + e.state + " " + e.action);
  return out;
}

TEST(GeneratedFiles, WriteKeepEditedRemoveStale) {
  Checkout c;
  // Only a forecast, nothing is on disk yet. The rows come in the order generate() emits the
  // files, which is why row 0 stands for the CI workflow further down.
  EXPECT_EQ(rows(file_states(c.repo, doc())),
            (std::vector<std::string>{".forgejo/workflows/rez-ci.yml missing written",
                                      ".forgejo/workflows/rez-release.yml missing written",
                                      ".rez/ci/ci.mjs missing written", ".rez/ci/config.json missing written"}));
  auto first = write_generated(c.repo, doc(), false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::exists(c.repo / ".rez/ci/ci.mjs"));
  auto again = write_generated(c.repo, doc(), false);
  ASSERT_TRUE(again);
  for (const auto& e : *again) EXPECT_EQ(e.state + " " + e.action, "current kept") << e.path;

  // A hand edit is kept, listed edited; force rewrites it.
  const fs::path ci = c.repo / ".forgejo/workflows/rez-ci.yml";
  // The digest on the file's second line covers everything below it, so one appended line is
  // enough to turn the state from current to edited.
  testing::write_file(ci, testing::read_file(ci) + "# mine\n");
  EXPECT_EQ(rows(file_states(c.repo, doc()))[0], ".forgejo/workflows/rez-ci.yml edited kept");
  ASSERT_EQ(rows(*write_generated(c.repo, doc(), false))[0], ".forgejo/workflows/rez-ci.yml edited kept");
  EXPECT_NE(testing::read_file(ci).find("# mine"), std::string::npos);
  ASSERT_EQ(rows(*write_generated(c.repo, doc(), true))[0], ".forgejo/workflows/rez-ci.yml edited written");
  EXPECT_EQ(testing::read_file(ci).find("# mine"), std::string::npos);

  // The manual test off: the release workflow is stale and goes; a foreign
  // one is never removed, even with force.
  PipelineSpec off = doc();
  // The release workflow on disk is untouched and its digest still matches, so it counts as
  // outdated rather than edited and may be removed without force. It is listed after the planned
  // files, hence back().
  off.stages.manual_test.enabled = false;
  EXPECT_EQ(rows(file_states(c.repo, off)).back(), ".forgejo/workflows/rez-release.yml outdated removed");
  auto removed = write_generated(c.repo, off, false);
  ASSERT_TRUE(removed);
  EXPECT_EQ(rows(*removed).back(), ".forgejo/workflows/rez-release.yml outdated removed");
  EXPECT_FALSE(fs::exists(c.repo / ".forgejo/workflows/rez-release.yml"));
  // This text has no marker on a second line, which makes it foreign.
  testing::write_file(c.repo / ".forgejo/workflows/rez-release.yml", "name: mine\n");
  EXPECT_EQ(rows(*write_generated(c.repo, off, true)).back(), ".forgejo/workflows/rez-release.yml foreign kept");
  EXPECT_TRUE(fs::exists(c.repo / ".forgejo/workflows/rez-release.yml"));
}

TEST(GeneratedFiles, LinkedFolderRefused) {
  Checkout c;
  testing::TempDir outside;
  // The whole .forgejo folder now leads out of the repository. The refusal comes at the first
  // planned file, and the empty target at the end shows that nothing was written through the link.
  fs::create_symlink(outside.path(), c.repo / ".forgejo");
  auto written = write_generated(c.repo, doc(), false);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find(".forgejo/workflows/rez-ci.yml: .forgejo is not a folder of the repository"),
            std::string::npos)
      << written.error().message;
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(GeneratedFiles, CommitTakesOnlyItsPaths) {
  Checkout c;
  auto entries = write_generated(c.repo, doc(), false);
  ASSERT_TRUE(entries);
  // Someone else's staged and unstaged work stays out of the commit.
  testing::write_file(c.repo / "other.txt", "staged\n");
  // One file is staged and new, the other tracked and changed but not staged. After the commit
  // each must still be in exactly that condition, which the two git diff calls below check
  // separately.
  c.sh("git add other.txt");
  testing::write_file(c.repo / "package.json", R"({"name":"shop","version":"1.2.4"})");
  auto made = commit_paths(c.repo, kCommitMessage, paths_to_commit(*entries));
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ(c.out("git log -1 --format=%s"), "ci: update the REZ pipeline workflows\n");
  // The pipeline document was among the paths too, but it equals the last commit and so is not
  // listed.
  EXPECT_EQ(c.out("git show --name-only --format= HEAD"),
            ".forgejo/workflows/rez-ci.yml\n.forgejo/workflows/rez-release.yml\n.rez/ci/ci.mjs\n.rez/ci/config.json\n");
  EXPECT_EQ(c.out("git diff --cached --name-only"), "other.txt\n");
  EXPECT_EQ(c.out("git diff --name-only"), "package.json\n");
  EXPECT_EQ(c.out("git rev-parse HEAD"), **made + "\n");

  // Every entry is now "current kept". Such entries stay among the paths to commit, so this
  // exercises a full list of paths without a difference, not an empty list.
  auto nothing = commit_paths(c.repo, kCommitMessage, paths_to_commit(*write_generated(c.repo, doc(), false)));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  // A hand-edited file is neither written nor committed; a removed workflow
  // is committed as its deletion.
  const fs::path ci = c.repo / ".forgejo/workflows/rez-ci.yml";
  testing::write_file(ci, testing::read_file(ci) + "# mine\n");
  PipelineSpec off = doc();
  off.stages.manual_test.enabled = false;
  auto next = write_generated(c.repo, off, false);
  ASSERT_TRUE(next);
  const auto paths = paths_to_commit(*next);
  // The edited CI workflow is kept while not current and drops out; the removed workflow stays in,
  // so that its deletion gets committed.
  EXPECT_EQ(paths, (std::vector<std::string>{".forgejo/workflows/rez-release.yml", ".rez/ci/ci.mjs", ".rez/ci/config.json",
                                             ".rez/pipeline.yaml"}));
  auto second = commit_paths(c.repo, kCommitMessage, paths);
  ASSERT_TRUE(second && second->has_value()) << (second ? "" : second.error().message);
  // Turning the manual test off changes neither the script nor config.json, which leaves the
  // deletion as the only difference.
  EXPECT_EQ(c.out("git show --name-status --format= HEAD"),
            "D\t.forgejo/workflows/rez-release.yml\n");
  // The blank before the M means changed in the working tree but not staged: the commit did not
  // touch the index entry of the edited file.
  EXPECT_EQ(c.out("git status --porcelain -- .forgejo"), " M .forgejo/workflows/rez-ci.yml\n");

  // A path git does not track that is ignored or missing is left out.
  testing::write_file(c.repo / ".gitignore", "ignored.txt\n");
  testing::write_file(c.repo / "ignored.txt", "x\n");
  // With both paths left out nothing remains to commit, and that is an empty result, not an error.
  auto skipped = commit_paths(c.repo, kCommitMessage, {"ignored.txt", "absent.txt"});
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_FALSE(skipped->has_value());
}

// Needs node on the PATH, as the script is run exactly as written into the checkout.
TEST(GeneratedFiles, TheWrittenScriptRunsOnNode) {
  Checkout c;
  PipelineSpec s = doc();
  s.versioning.also = {{"src-tauri/Cargo.toml", "package.version"}};
  s.versioning.version_code = {{"android.json", "versionCode"}};
  ASSERT_TRUE(write_generated(c.repo, s, false));
  // The comment after the version checks that the value is read without it: the drift message
  // below shows a plain 1.2.3.
  testing::write_file(c.repo / "src-tauri/Cargo.toml", "[package]\nname = \"shop\"\nversion = \"1.2.3\" # the app\n");
  testing::write_file(c.repo / "android.json", R"({"versionCode": 1002003})");
  struct Case {
    std::string env;
    int code;
    std::string out_or_err;
  };
  // On a tag the tag's version is the one expected, on a branch the source file's. In the last
  // case 1.2.4 is compared with three files that say 1.2.3 or 1002003, and all three mismatches
  // must come in one message instead of stopping at the first.
  const Case cases[] = {
      {"GITHUB_REF=refs/tags/shop-v1.2.3 GITHUB_ENV=env.txt", 0, "REZ_VERSION=1.2.3\nREZ_VERSION_CODE=1002003\n"},
      {"GITHUB_REF=refs/heads/main", 0, "REZ_VERSION=1.2.3\nREZ_VERSION_CODE=1002003\n"},
      {"GITHUB_REF=refs/tags/shop-v1.2.4", 1,
       "ci.mjs version: version drift:\n  - the tag says 1.2.4 but package.json says 1.2.3\n"
       "  - src-tauri/Cargo.toml (package.version) is 1.2.3, expected 1.2.4\n"
       "  - android.json (versionCode) is 1002003, expected 1002004 for 1.2.4\n"
       "Release from Rez Zevireru (Ship > Pipeline > Releases) so every file is bumped together.\n"},
  };
  for (const Case& k : cases) {
    const testing::Ran r = testing::run_shell("cd '" + c.repo.string() + "' && " + k.env + " node .rez/ci/ci.mjs version");
    EXPECT_EQ(r.code, k.code) << k.env << r.err;
    EXPECT_EQ(k.code == 0 ? r.out : r.err, k.out_or_err) << k.env;
  }
  // Only the first case sets GITHUB_ENV; its relative path lands in the checkout because the
  // command changes into it first.
  EXPECT_EQ(testing::read_file(c.repo / "env.txt"), "REZ_VERSION=1.2.3\nREZ_VERSION_CODE=1002003\n");
  // Importing the module must not run a command, or more than this one line would be printed. A
  // tag with two version parts and a tag of another application both give null.
  EXPECT_EQ(c.out("node -e \"import('./.rez/ci/ci.mjs').then(m=>console.log(m.versionCode('1.2.3'), "
                  "m.tagVersion('refs/tags/shop-v1.2', 'shop'), m.tagVersion('refs/tags/web-v1.2.3', 'shop'), "
                  "m.archOf('app-arm64.apk'), m.kindOf('x.tar.gz')))\""),
            "1002003 null null arm64 archive\n");
  const testing::Ran bad = testing::run_shell("cd '" + c.repo.string() + "' && node .rez/ci/ci.mjs deploy");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "ci.mjs deploy: unknown command 'deploy' — version, manifest, host, release or report\n");

  // The build's files listed and hashed; a linked folder is not entered.
  testing::write_file(c.repo / "dist/a/shop-1.2.3.tgz", "one");
  testing::write_file(c.repo / "dist/b.txt", "not a build file");
  // The link points back to dist, above itself. Following it would meet the same file again
  // without end, so a count of 1 shows it was not entered.
  fs::create_directory_symlink(c.repo / "dist", c.repo / "dist/a/loop");
  const testing::Ran m =
      testing::run_shell("cd '" + c.repo.string() + "' && GITHUB_REF=refs/tags/shop-v1.2.3 GITHUB_SHA=abcdef0123 node .rez/ci/ci.mjs manifest");
  ASSERT_EQ(m.code, 0) << m.err;
  // The columns are the first twelve hex digits of the file's SHA-256, its size (the three bytes
  // of "one") and its bare name; dist/b.txt does not match the pattern.
  EXPECT_EQ(m.out, "manifest: 1 file(s)\n  7692c3ad3540  3  shop-1.2.3.tgz\n");
  const std::string manifest = testing::read_file(c.repo / "ci-out/manifest.json");
  EXPECT_NE(manifest.find("\"tag\": \"shop-v1.2.3\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"kind\": \"archive\""), std::string::npos);
  // The copy lies directly in ci-out/files, without the dist/a folders it came from.
  EXPECT_TRUE(fs::exists(c.repo / "ci-out/files/shop-1.2.3.tgz"));
}

}  // namespace
}  // namespace rez::workflows
