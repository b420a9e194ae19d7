// The scan of unpushed commits: the patch reader on its own, then real
// repositories in a temporary folder with git run as the runner would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "proc/launch/spawn.hpp"
#include "sync/guard/detect.hpp"
#include "sync/guard/scan.hpp"

namespace rez::guard {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(GuardPatch, ReadsAddedLines) {
  const std::string patch =
      "@@@commit  c1 \n"
      "\n"
      "diff --git a/a.md b/a.md\n"
      "index 000..111 100644\n"
      "--- a/a.md\n"
      "+++ b/a.md\n"
      "@@ -0,0 +1,2 @@\n"
      "+one\r\r\n"
      "+++ looks like a header\n"
      "@@ -9 +7 @@ context\n"
      "-gone\n"
      "+seven\n"
      "\\ No newline at end of file\n"
      "diff --git a/x b/x\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "+never\n"
      "@@@commit c2\n"
      "diff --git \"a/caf\\303\\251 \\\"q\\\".md\" \"b/caf\\303\\251 \\\"q\\\".md\"\n"
      "+++ \"b/caf\\303\\251 \\\"q\\\".md\"\t\n"
      "@@ -1,3 +1,3 @@\n"
      " kept\n"
      "+third\n"
      "@@ -5 +bad @@\n"
      "+first again\n"
      "@@ no new side\n"
      "+still counting\n";
  const std::vector<AddedLine> want{
      {"c1", "a.md", "one", 1},
      {"c1", "a.md", "++ looks like a header", 2},
      {"c1", "a.md", "seven", 7},
      {"c2", "caf\u00e9 \"q\".md", "third", 2},
      {"c2", "caf\u00e9 \"q\".md", "first again", 1},
      {"c2", "caf\u00e9 \"q\".md", "still counting", 2},
  };
  EXPECT_EQ(parse_patch(patch, "none"), want);
  // Lines before any commit line belong to the initial commit.
  EXPECT_EQ(parse_patch("+++ b/f\n@@ -0,0 +3 @@\n+x\n", "m1"), (std::vector<AddedLine>{{"m1", "f", "x", 3}}));
}

TEST(GuardPatch, HitsFromLines) {
  const std::string pw = "DB_PASSWORD=hunter22x";
  const std::vector<AddedLine> lines{
      {"c1", ".gitignore", pw, 1},
      {"c1", "a.env", pw, 1},
      {"c1", "a.env", "again " + pw, 4},  // same secret, same commit: once
      {"c2", "a.env", pw, 2},             // another commit: again
      {"c2", ".rez/history/changes/p.patch", "whatever it says", 1},
      {"c2", ".rez/history/changes/p.patch", "more", 2},
      {"c2", "b.env", pw, 1},
  };
  auto hits = hits_from_lines(lines, {});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].path, "a.env");
  EXPECT_EQ(hits[0].commit, "c1");
  EXPECT_EQ(hits[0].line, 1u);
  EXPECT_EQ(hits[0].value, "hunter22x");
  EXPECT_EQ(hits[0].excerpt, "\u2026(9)");
  EXPECT_EQ(hits[1].commit, "c2");
  EXPECT_EQ(hits[2].rule, "change-store");
  EXPECT_EQ(hits[2].excerpt, "\u2026(16)");
  EXPECT_EQ(hits[2].fingerprint, fingerprint(".rez/history/changes/p.patch", "change-store", ""));
  EXPECT_EQ(hits[3].path, "b.env");
  // An allowed fingerprint is dropped everywhere.
  auto after = hits_from_lines(lines, {hits[0].fingerprint});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].path, "b.env");
  // Shown without the value, in the seven keys' order.
  EXPECT_EQ(json::write(to_json(hits[0])),
            "{\"path\":\"a.env\",\"line\":1,\"rule\":\"env-line\",\"label\":\"a setting whose name says it is a "
            "secret\",\"excerpt\":\"\u2026(9)\",\"commit\":\"c1\",\"fingerprint\":\"" +
                hits[0].fingerprint + "\"}");
}

// A failure of the test's git callable; the scan must hand it back as it is.
struct GitFailed {
  std::vector<std::string> args;
  std::string err;
};

class ScanRepo {
 public:
  ScanRepo() : dir_(tmp_.path() / "r") {
    fs::create_directories(dir_);
    must({"init", "-q", "--initial-branch=main"});
  }
  std::expected<std::string, GitFailed> git(const std::vector<std::string>& args) const {
    launch::Command c("git", args);
    c.cwd = dir_;
    for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) c.set_env(k, "T");
    for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) c.set_env(k, "t@x");
    c.set_env("GIT_CONFIG_NOSYSTEM", "1");
    auto r = launch::run(c);
    if (!r) return std::unexpected(GitFailed{args, r.error()});
    if (!r->status.success()) return std::unexpected(GitFailed{args, r->err});
    return r->out;
  }
  std::string must(const std::vector<std::string>& args) const {
    auto r = git(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().err);
    return r ? std::string(text_trim(*r)) : "";
  }
  std::string commit(const std::string& path, const std::string& content, const std::string& msg = "c") {
    write_file(dir_ / path, content);
    must({"add", "-A"});
    must({"commit", "-q", "-m", msg});
    return must({"rev-parse", "HEAD"});
  }
  std::vector<GuardHit> scan(const std::vector<std::string>& exclude, const AllowSet& allow = {}) const {
    auto run = [this](const std::vector<std::string>& a) { return git(a); };
    auto hits = scan_unpushed(run, exclude, "HEAD", allow);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().err);
    return hits ? *hits : std::vector<GuardHit>{};
  }
  const fs::path& dir() const { return dir_; }

 private:
  static std::string_view text_trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }
  testing::TempDir tmp_;
  fs::path dir_;
};

TEST(GuardUnpushed, CommitsSinceTheRemotesCommit) {
  ScanRepo r;
  const std::string pushed = r.commit("notes/old.md", "DB_PASSWORD=oldsecret1\n");
  const std::string c1 = r.commit("notes/key.md", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
  r.commit("notes/key.md", "nothing now\n");  // removed later: still sent by c1
  r.commit("caf\u00e9 [1].env", "x\nAPI_TOKEN=Zq8Xr2Lp5Mn7Vb3\n");
  r.commit(".gitignore", "DB_PASSWORD=ignoredone1\n");

  auto hits = r.scan({pushed});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "notes/key.md");
  EXPECT_EQ(hits[0].line, 1u);
  EXPECT_EQ(hits[0].rule, "private-key");
  EXPECT_EQ(hits[0].commit, c1);
  EXPECT_EQ(hits[1].path, "caf\u00e9 [1].env");
  EXPECT_EQ(hits[1].line, 2u);
  EXPECT_EQ(hits[1].value, "Zq8Xr2Lp5Mn7Vb3");

  // No exclusion: the whole history, the pushed secret too.
  EXPECT_EQ(r.scan({}).size(), 3u);
  // Allowed fingerprints are never reported.
  EXPECT_EQ(r.scan({pushed}, {hits[0].fingerprint, hits[1].fingerprint}).size(), 0u);
  // Nothing unpushed: nothing to report.
  EXPECT_TRUE(r.scan({"HEAD"}).empty());
}

TEST(GuardUnpushed, MergesReportOnlyWhatTheyAddThemselves) {
  ScanRepo r;
  const std::string base = r.commit("a.md", "line\n");
  r.must({"checkout", "-q", "-b", "side"});
  r.commit("b.md", "DB_PASSWORD=sidesecret1\n");
  r.must({"checkout", "-q", "main"});
  r.commit("a.md", "line\nmain edit\n");
  // A clean merge takes each side unchanged: only the side's own commit reports.
  r.must({"merge", "-q", "--no-edit", "side"});
  auto hits = r.scan({base});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "b.md");
  EXPECT_NE(hits[0].commit, r.must({"rev-parse", "HEAD"}));

  // A conflict resolved by writing a credential is the merge's own line.
  r.must({"checkout", "-q", "-b", "other", base});
  r.commit("a.md", "line\nother edit\n");
  r.must({"checkout", "-q", "main"});
  EXPECT_FALSE(r.git({"merge", "-q", "--no-edit", "other"}));
  write_file(r.dir() / "a.md", "line\nSECRET_KEY=resolvedS3cret\n");
  r.must({"commit", "-q", "-am", "resolved"});
  const std::string merge = r.must({"rev-parse", "HEAD"});
  hits = r.scan({base});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].commit, merge);
  EXPECT_EQ(hits[1].path, "a.md");
  EXPECT_EQ(hits[1].line, 2u);
  EXPECT_EQ(hits[1].value, "resolvedS3cret");
}

TEST(GuardUnpushed, GitFailuresComeBackUnchanged) {
  ScanRepo r;
  r.commit("a.md", "x\n");
  auto run = [&r](const std::vector<std::string>& a) { return r.git(a); };
  auto hits = scan_unpushed(run, {"refs/remotes/rez/main"}, "HEAD", {});
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().args.front(), "log");
  EXPECT_NE(hits.error().err.find("refs/remotes/rez/main"), std::string::npos) << hits.error().err;
}

}  // namespace
}  // namespace rez::guard
