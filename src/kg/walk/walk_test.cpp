/*
 * Builds small file trees in temporary folders and checks which files the walk keeps and in what
 * order. The whole-tree walk, the one-file test and the ignore rules run on real folders, links
 * and repositories, so the git command must be there to run. Name rules, glob matching and folder
 * links are checked on plain strings. Expected lists are compared as whole vectors, so a wrong
 * order fails just as a missing file does.
 */
#include "kg/walk/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/testing/testing.hpp"
#include "kg/walk/ignore.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::walk {
namespace {

using rez::testing::TempDir;
using rez::testing::write_file;

// Keeps the order of the entries, so comparing its result also checks the sorting.
std::vector<std::string> paths_of_walk(const std::vector<FileEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.path.generic_string());
  return out;
}

TEST(WalkNames, GeneratedHiddenAndSkipped) {
  // Two rules meet here: "Cargo.lock" goes by its ".lock" ending, while "PNPM-LOCK.YAML" is
  // lower-cased first and then equals a full name in the list.
  for (const char* n : {"app.min.js", "bundle.js.map", "logo.svg", "Cargo.lock", "PNPM-LOCK.YAML", "yarn.lock",
                        "package-lock.json"})
    EXPECT_TRUE(is_generated_name(n)) << n;
  // Near misses: "lock" has no dot before it, "a.svgz" does not end in ".svg", and "minify.js"
  // does not hold ".min.".
  for (const char* n : {"main.ts", "lock", "a.svgz", "minify.js"}) EXPECT_FALSE(is_generated_name(n)) << n;
  EXPECT_TRUE(in_skipped_folder("a/node_modules/x.js"));
  EXPECT_TRUE(in_skipped_folder(".hidden/y.py"));
  EXPECT_TRUE(in_skipped_folder("src/.env"));
  EXPECT_TRUE(in_skipped_folder("build"));
  // Skipped folder names are compared with their case, so "Build" passes where "build" does not.
  EXPECT_FALSE(in_skipped_folder("Build/x.ts"));
  // The components "." and ".." start with a dot but do not count as hidden.
  EXPECT_FALSE(in_skipped_folder("./src/../a.ts"));
  EXPECT_EQ(extension_lower("A/B.TSX"), "tsx");
  EXPECT_EQ(extension_lower("Makefile"), "");
  EXPECT_EQ(parent_or_dot("a/b/c.md"), "a/b");
  EXPECT_EQ(parent_or_dot("x.md"), ".");
}

TEST(WalkGlob, GitPatterns) {
  struct Case {
    const char* glob;
    const char* text;
    bool hit;
  } cases[] = {{"*.log", "a.log", true},       {"*.log", "dir/a.log", false}, {"**/gen", "gen", true},
               {"**/gen", "a/b/gen", true},    {"out/**", "out/a/b", true},   {"a/**/b", "a/b", true},
               {"a/**/b", "a/x/y/b", true},    {"a?c", "abc", true},          {"a?c", "a/c", false},
               {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},      {"\\*lit", "*lit", true}};
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.glob, c.text), c.hit) << c.glob << " " << c.text;
  // An ignore line whose stars would backtrack without end is answered at
  // once: a repository's ignore files are outside input.
  std::string stars;
  // The text has no "b", so no match exists; trying every placing of the 14 "a"s among the 60
  // would take about 17 trillion attempts, and the test would hang rather than fail.
  for (int i = 0; i < 14; ++i) stars += "*a";
  EXPECT_FALSE(glob_match(stars + "*b", std::string(60, 'a')));
}

// The repository of the acceptance check, with ignore files and the edges.
class WalkTree : public ::testing::Test {
 protected:
  // Each file stands for one rule or one side of a limit. Adding a file here changes the full list
  // expected by the whole-tree test.
  void SetUp() override {
    auto w = [&](const std::string& rel, const std::string& body) { write_file(dir_ / rel, body); };
    w("src/a.rs", "fn main() {}\n");
    w("src/config.ts", "export function parseConfigFile() {}\n");
    w("src/app/main.ts", "import {u} from './util';\n");
    w("src/app/util.ts", "export const u = 1;\n");
    w("README.md", "# Readme\n");
    w("node_modules/x.js", "x\n");
    w(".hidden/y.py", "y\n");
    w("Build/kept.ts", "k\n");
    w("dist/out.js", "d\n");
    w("logs/a.log", "l\n");
    w("keep.log", "k\n");
    w("notes/private.txt", "p\n");
    w("app.min.js", "m\n");
    w("image.PNG", "i\n");
    // Skipped names apply to folders during the walk, so this regular file stays in, while
    // classify_file tests the last component too and refuses it.
    w("build", "a file named build\n");
    // The later "!" pattern wins over "*.log", so keep.log stays and logs/a.log goes. The
    // .gitignore counts only because of the git init at the end of the set-up.
    w(".gitignore", "*.log\n!keep.log\n");
    w(".ignore", "notes/\n");
    // "." sorts just below "/" as a byte, so a plain string sort would put a.b before a/b; the
    // walk must give a/b first.
    w("a.b", "dot\n");
    w("a/b", "slash\n");
    w("empty.txt", "");
    // One file of exactly kSizeCap bytes is kept, and one a single byte longer is left out.
    std::string big(kSizeCap, 'x');
    w("big_ok.txt", big);
    w("big_over.txt", big + "x");
    // The zero byte sits at index 8191, the last one the probe reads, so the file is binary.
    std::string bin(kBinaryProbe, 'x');
    bin[kBinaryProbe - 1] = '\0';
    w("bin_last.txt", bin);
    // Here the zero byte is at index 8192, the first one past the probe, so the file counts as
    // text.
    std::string late(kBinaryProbe + 10, 'x');
    late[kBinaryProbe] = '\0';
    w("bin_late.txt", late);
    // Link targets are relative to the link's own folder: this one resolves, the next one leads
    // nowhere.
    ASSERT_EQ(::symlink("src/a.rs", (dir_ / "link.rs").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir_ / "broken.rs").c_str()), 0);
    // A link to a folder is not walked into, and a pipe is no file.
    ASSERT_EQ(::symlink("src", (dir_ / "linked_src").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0644), 0);
    ASSERT_EQ(rez::testing::run_shell("git -C '" + dir_.path().string() + "' init -q").code, 0);
  }
  // GoogleTest makes a new fixture for each test, so files one test adds are not seen by another.
  TempDir dir_;
};

TEST_F(WalkTree, TheWalkKeepsSourcesAndLeavesOutWhatItMust) {
  auto got = paths_of_walk(walk_files(dir_.path()));
  EXPECT_EQ(got, (std::vector<std::string>{"Build/kept.ts", "README.md", "a/b", "a.b", "big_ok.txt", "bin_late.txt",
                                           "build", "empty.txt", "keep.log", "src/a.rs", "src/app/main.ts",
                                           "src/app/util.ts", "src/config.ts"}));
  // These checks run only for entries that are present; the list compared above makes sure that
  // they are.
  for (const auto& e : walk_files(dir_.path())) {
    if (e.path == "src/app/main.ts") {
      EXPECT_EQ(e.language, tree::Language::TypeScript);
      EXPECT_FALSE(e.is_doc);
    }
    if (e.path == "README.md") EXPECT_TRUE(e.is_doc);
    if (e.path == "big_ok.txt") EXPECT_EQ(e.size, kSizeCap);
  }
}

// The walk's order is path order component by component, bytes compared
// unsigned: a folder's files come before a sibling whose name only starts
// with the folder's.
TEST(WalkOrder, ComponentByComponent) {
  TempDir dir;
  // After "a" the bytes rise from "-" (2D) through "." (2E) to "b" (62), but the folder "a" itself
  // comes first as the shorter component. The last name starts with byte C3, which would sort
  // first if bytes were compared as signed.
  const std::vector<std::string> want = {"a/b/c.ts", "a/b.ts", "a-b/x.ts", "a.b.ts", "ab.ts", "z.ts", "\xC3\xA9.ts"};
  // Written in reverse, so that creation order cannot pass for sorted order.
  for (auto it = want.rbegin(); it != want.rend(); ++it) write_file(dir / *it, "x\n");
  EXPECT_EQ(paths_of_walk(walk_files(dir.path())), want);
  // A name that is no UTF-8 is named by its lossy reading, in that order.
  write_file(dir / "a/\xFFq.ts", "x\n");
  auto with_lossy = want;
  // The byte FF reads as U+FFFD, whose first byte EF is above "b", so the new file comes third,
  // after both "a/b" entries.
  with_lossy.insert(with_lossy.begin() + 2, "a/\xEF\xBF\xBDq.ts");
  EXPECT_EQ(paths_of_walk(walk_files(dir.path())), with_lossy);
}

TEST_F(WalkTree, ScopesNarrowTheWalk) {
  // The paths stay relative to the root, not to the included folder, and the exclusion cuts
  // src/app out of src.
  auto inc = paths_of_walk(walk_scoped(dir_.path(), kg_scope::make({"src"}, {"src/app"})));
  EXPECT_EQ(inc, (std::vector<std::string>{"src/a.rs", "src/config.ts"}));
  // A walk that starts below the top still takes the top's ignore files.
  write_file(dir_ / "src/skip.log", "s\n");
  EXPECT_EQ(paths_of_walk(walk_scoped(dir_.path(), kg_scope::make({"src"}, {}))),
            (std::vector<std::string>{"src/a.rs", "src/app/main.ts", "src/app/util.ts", "src/config.ts"}));
  // An included folder that does not exist gives no starting point, and the result is empty rather
  // than an error.
  EXPECT_TRUE(walk_scoped(dir_.path(), kg_scope::make({"nowhere"}, {})).empty());
}

// A job's sources share one walk per root and scope: a second source gets
// the first one's files, another scope or root is walked for itself.
TEST_F(WalkTree, OneJobsWalksAreSharedPerRootAndScope) {
  WalkMemo memo;
  const auto src = kg_scope::make({"src"}, {"src/app"});
  const auto first = paths_of_walk(walk_scoped(dir_.path(), src, &memo));
  EXPECT_EQ(first, paths_of_walk(walk_scoped(dir_.path(), src)));
  // Made after the memo's first listing, so whether it shows up tells a new walk from a reused
  // one.
  write_file(dir_ / "src/later.rs", "fn later() {}\n");
  struct Case {
    const char* what;
    kg_scope::GraphScope scope;
    bool sees_later;
  } cases[] = {
      {"the same scope again: the first walk", src, false},
      {"another scope: a walk of its own", kg_scope::make({"src"}, {}), true},
      {"the whole root: a walk of its own", kg_scope::GraphScope{}, true},
  };
  for (const auto& c : cases) {
    auto got = paths_of_walk(walk_scoped(dir_.path(), c.scope, &memo));
    EXPECT_EQ(std::find(got.begin(), got.end(), "src/later.rs") != got.end(), c.sees_later) << c.what;
  }
  // The walks of the other scopes were added beside the first one and did not replace it.
  EXPECT_EQ(paths_of_walk(walk_scoped(dir_.path(), src, &memo)), first);
  // Without a memo every walk reads the folders again.
  auto fresh = paths_of_walk(walk_scoped(dir_.path(), src, nullptr));
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "src/later.rs"), fresh.end());
}

TEST_F(WalkTree, ClassifyingOneFileFollowsItsLink) {
  auto link = classify_file(dir_.path(), "link.rs");
  ASSERT_TRUE(link);
  // The entry keeps the link's own path, and its language comes from that name's extension, not
  // from the target.
  EXPECT_EQ(link->path, "link.rs");
  EXPECT_EQ(link->language, tree::Language::Rust);
  EXPECT_FALSE(classify_file(dir_.path(), "broken.rs"));
  EXPECT_FALSE(classify_file(dir_.path(), "build"));  // its last component is a skipped name
  EXPECT_FALSE(classify_file(dir_.path(), "node_modules/x.js"));
  EXPECT_FALSE(classify_file(dir_.path(), "src"));
  EXPECT_FALSE(classify_file(dir_.path(), "bin_last.txt"));
  EXPECT_FALSE(classify_file(dir_.path(), "big_over.txt"));
  // A file of size zero is accepted without being opened.
  EXPECT_TRUE(classify_file(dir_.path(), "empty.txt"));
}

TEST(WalkIgnores, GitignoreCountsOnlyInsideItsRepository) {
  TempDir dir;
  // This file lies above the repository's top, so its "*.rs" must not remove a.rs.
  write_file(dir / "outer/.gitignore", "*.rs\n");
  write_file(dir / "outer/repo/a.rs", "fn a() {}\n");
  // The leading slash ties the pattern to sub itself, so sub/deeper/local.ts stays.
  write_file(dir / "outer/repo/sub/.gitignore", "/local.ts\n");
  write_file(dir / "outer/repo/sub/local.ts", "x\n");
  write_file(dir / "outer/repo/sub/deeper/local.ts", "x\n");
  write_file(dir / "plain/.gitignore", "*.ts\n");
  write_file(dir / "plain/b.ts", "x\n");
  write_file(dir / "plain/.ignore", "c.ts\n");
  write_file(dir / "plain/c.ts", "x\n");
  ASSERT_EQ(rez::testing::run_shell("git -C '" + (dir / "outer/repo").string() + "' init -q").code, 0);
  EXPECT_EQ(paths_of_walk(walk_files(dir / "outer/repo")), (std::vector<std::string>{"a.rs", "sub/deeper/local.ts"}));
  // No repository: .gitignore files say nothing, .ignore files still do.
  EXPECT_EQ(paths_of_walk(walk_files(dir / "plain")), std::vector<std::string>{"b.ts"});
}

// One changed file is tested by the same ignore files as the walk: what the
// walk leaves out is no entry, a file under an ignored folder included.
TEST(WalkIgnores, OneFileIsIgnoredAsTheWalkIgnoresIt) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  // "out/" has no slash before its end, so it matches a folder of that name at any depth, src/out
  // included.
  write_file(repo / ".gitignore", "*.local.ts\nout/\n!keep.local.ts\n");
  // Without a slash the pattern also reaches the folders below, so src/sub/draft.ts is ignored as
  // well.
  write_file(repo / "src/.ignore", "draft.ts\n");
  write_file(repo / "src/sub/.gitignore", "/only-here.ts\n");
  const char* files[] = {"a.ts",          "x.local.ts",         "keep.local.ts",    "out/b.ts",
                         "src/out/c.ts",  "src/draft.ts",       "src/sub/draft.ts", "src/sub/only-here.ts",
                         "src/sub/deeper/only-here.ts"};
  for (const char* f : files) write_file(repo / f, "export const x = 1;\n");
  ASSERT_EQ(rez::testing::run_shell("git -C '" + repo.string() + "' init -q").code, 0);
  const auto walked = paths_of_walk(walk_files(repo));
  // The fixed list is needed because the loop below only shows that the walk and the one-file test
  // agree, not that they are right.
  EXPECT_EQ(walked, (std::vector<std::string>{"a.ts", "keep.local.ts", "src/sub/deeper/only-here.ts"}));
  for (const char* f : files) {
    const bool kept = std::find(walked.begin(), walked.end(), f) != walked.end();
    EXPECT_EQ(classify_file(repo, f).has_value(), kept) << f;
    EXPECT_EQ(path_ignored(repo, f), !kept) << f;
  }
}

TEST(WalkFolders, FoldersReachTheRootAndLinksComeInTheirOrder) {
  // The first file climbs from "a/b" over "a" to "."; the second one's folder is "." and adds
  // nothing new.
  auto plan = folder_plan("p1", "file", {"a/b/c.md", "x.md"});
  EXPECT_EQ(plan.folders, (std::vector<std::string>{".", "a", "a/b"}));
  EXPECT_EQ(plan.links, (std::vector<FolderLink>{{"dir:.", "project:p1", "part_of"},
                                                 {"dir:.", "dir:a", "contains"},
                                                 {"dir:a", "dir:a/b", "contains"},
                                                 {"dir:a/b", "file:a/b/c.md", "contains"},
                                                 {"dir:.", "file:x.md", "contains"}}));
  // Files of one folder one after another, and a folder met again later.
  auto grouped = folder_plan("p1", "doc", {"a/x.md", "a/y.md", "b/z.md", "a/w.md", "top.md"});
  EXPECT_EQ(grouped.folders, (std::vector<std::string>{".", "a", "b"}));
  // Folder "a" is met twice but linked to its parent once, while the file links follow the input
  // order, with a/w.md after b/z.md.
  EXPECT_EQ(grouped.links, (std::vector<FolderLink>{{"dir:.", "project:p1", "part_of"},
                                                    {"dir:.", "dir:a", "contains"},
                                                    {"dir:.", "dir:b", "contains"},
                                                    {"dir:a", "doc:a/x.md", "contains"},
                                                    {"dir:a", "doc:a/y.md", "contains"},
                                                    {"dir:b", "doc:b/z.md", "contains"},
                                                    {"dir:a", "doc:a/w.md", "contains"},
                                                    {"dir:.", "doc:top.md", "contains"}}));
  // Sorted as plain strings, "a.b" would come before "a/b"; by components, "a" and what it holds
  // come first.
  auto sorted = folder_plan("p1", "file", {"a.b/x.ts", "a/b/y.ts"});
  EXPECT_EQ(sorted.folders, (std::vector<std::string>{".", "a", "a/b", "a.b"}));
  // With no files not even the root folder or its project link is made.
  EXPECT_TRUE(folder_plan("p1", "file", {}).folders.empty());
  EXPECT_TRUE(folder_plan("p1", "file", {}).links.empty());
  EXPECT_EQ(folder_title("."), ".");
  EXPECT_EQ(folder_title("src/app"), "app");
  EXPECT_EQ(folder_title("src"), "src");
}

TEST(WalkHash, Sha256TextsAndTheDurableAppend) {
  // This is the well-known SHA-256 test value for "abc"; it fixes the text hash, against which the
  // file hash is then compared.
  EXPECT_EQ(graph_util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  EXPECT_EQ(file_sha256_hex(dir / "missing"), "");
  write_file(dir / "f", "abc");
  EXPECT_EQ(file_sha256_hex(dir / "f"), graph_util::sha256_hex("abc"));
  // The folder "deep" does not exist yet and is made by the append; the second call must add to
  // the file, not replace it.
  ASSERT_TRUE(append_synced(dir / "deep/log.jsonl", "one\n"));
  ASSERT_TRUE(append_synced(dir / "deep/log.jsonl", "two\n"));
  EXPECT_EQ(rez::testing::read_file(dir / "deep/log.jsonl"), "one\ntwo\n");
  // A regular file stands where a folder is needed, so the append fails while making folders,
  // before it opens anything, and the message starts with "create ".
  write_file(dir / "blocker", "x");
  auto bad = append_synced(dir / "blocker/log", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("create ")) << bad.error().message;
}

}  // namespace
}  // namespace rez::walk
