// The tree operations on real folders: what a copy leaves behind, the
// bounded listing, the size limit on sparse files, emptying a folder that
// holds links to the outside, nesting and confinement.
#include "providers/worker_folders/tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez;
using rez::testing::write_file;

// A link is listed even when it leads to a folder, so a link that slipped into a copy would show
// up. Plain folders are not listed, and an empty one needs its own check.
std::vector<std::string> every_file(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) out.push_back(it->path().lexically_relative(root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// resize_file stretches the file without writing data, so on file systems with sparse files even 1
// GiB takes hardly any disk, while file_size reports the full length.
void sparse(const fs::path& file, std::uint64_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  fs::resize_file(file, size);
}

TEST(WorkerTree, CopyLeavesOutSkippedFoldersAndLinks) {
  rez::testing::TempDir t;
  const fs::path src = t.path() / "src", dst = t.path() / "dst";
  write_file(src / "index.ts", "x");
  // Near misses of the skip rule: a file with a skipped name, and below it a folder that differs
  // only in case. Both must arrive.
  write_file(src / "lib/dist", "a file named dist is copied");
  write_file(src / "Dist/keep.js", "other case is copied");
  for (const char* skip : {"node_modules/a.js", ".git/HEAD", ".wrangler/state", "dist/out.js", "lib/deep/node_modules/b.js",
                           "lib/deep/.git/x", "lib/deep/dist/y"})
    write_file(src / skip, "skipped");
  write_file(src / "lib/deep/util.ts", "u");
  write_file(t.path() / "outside/secret", "s");
  fs::create_symlink(t.path() / "outside/secret", src / "file-link");
  fs::create_directory_symlink(t.path() / "outside", src / "lib/dir-link");
  fs::create_directories(src / "empty");
  fs::create_directories(dst);
  // Longer than the new "x", so a copy that did not truncate would leave "xld" behind.
  write_file(dst / "index.ts", "old");
  ASSERT_TRUE(cloudflare::copy_tree(src, dst, cloudflare::copy_skips()));
  // Byte order puts capitals first, so Dist comes before index.ts.
  EXPECT_EQ(every_file(dst), (std::vector<std::string>{"Dist/keep.js", "index.ts", "lib/deep/util.ts", "lib/dist"}));
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  EXPECT_EQ(rez::testing::read_file(dst / "index.ts"), "x") << "an existing file is overwritten";

  // A source with nothing in it is a success; a source that does not exist fails and names the
  // path.
  rez::testing::TempDir e;
  fs::create_directories(e.path() / "a");
  fs::create_directories(e.path() / "b");
  EXPECT_TRUE(cloudflare::copy_tree(e.path() / "a", e.path() / "b", cloudflare::copy_skips()));
  auto missing = cloudflare::copy_tree(e.path() / "nope", e.path() / "b", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read " + (e.path() / "nope").string() + ": No such file or directory");
}

TEST(WorkerTree, CopyStopsAtTheFirstFailure) {
  rez::testing::TempDir t;
  const fs::path src = t.path() / "src", dst = t.path() / "dst";
  write_file(src / "a/readable", "1");
  write_file(src / "b/blocked", "2");
  // Opening a folder for writing fails for any user, root included, which a file made unreadable
  // by its permissions would not ensure.
  fs::create_directories(dst / "blocked/inside");  // a folder where the file should go
  ASSERT_TRUE(cloudflare::copy_tree(src / "a", dst, {}));
  auto r = cloudflare::copy_tree(src / "b", dst, {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // copy_tree names a path only when a folder cannot be listed; a file that fails to copy gives
  // the system's words alone.
  EXPECT_EQ(r.error().message.find(src.string()), std::string::npos) << "the system's text alone";
  EXPECT_TRUE(fs::exists(dst / "readable")) << "what was copied before stays";
}

TEST(WorkerTree, ListingIsBoundedSortedAndThreeFoldersDeep) {
  rez::testing::TempDir t;
  const fs::path w = t.path() / "w";
  write_file(w / "a/b/c/three-deep.ts", "");
  write_file(w / "a/b/c/d/four-deep.ts", "");
  write_file(w / "node_modules/x.js", "");
  write_file(w / "NODE_MODULES/y.js", "");
  write_file(w / "z.ts", "");
  fs::create_symlink(w / "z.ts", w / "link.ts");
  // The link is missing although its target z.ts is listed, and NODE_MODULES stays because the
  // skip names match by case.
  EXPECT_EQ(cloudflare::list_files(w), (std::vector<std::string>{"NODE_MODULES/y.js", "a/b/c/three-deep.ts", "z.ts"}));

  const fs::path many = t.path() / "many";
  fs::create_directories(many);
  // Far more files than the cap, so the walk has to stop by itself at 501 and the result must
  // still come out sorted.
  for (int i = 0; i < 2000; ++i) std::ofstream(many / ("f" + std::to_string(i))).close();
  const auto listed = cloudflare::list_files(many);
  EXPECT_EQ(listed.size(), 501u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_TRUE(cloudflare::list_files(t.path() / "missing").empty());
}

TEST(WorkerTree, DescriptionListingShowsFoldersTwoLevelsAndStopsAt200) {
  rez::testing::TempDir t;
  const fs::path w = t.path() / "w";
  write_file(w / "wrangler.toml", "");
  write_file(w / "src/index.ts", "");
  write_file(w / "src/lib/deep.ts", "");
  write_file(w / "node_modules/x.js", "");
  write_file(w / "dist/out.js", "");
  write_file(w / "a.md", "");
  std::vector<std::string> out;
  cloudflare::list_worker_files(w, w, 2, out);
  // A folder comes right before its own entries. src/lib/ is named but not opened, because the
  // nested call runs with depth 1.
  EXPECT_EQ(out, (std::vector<std::string>{"a.md", "src/", "src/index.ts", "src/lib/", "wrangler.toml"}));

  const fs::path many = t.path() / "many";
  fs::create_directories(many);
  for (int i = 0; i < 300; ++i) std::ofstream(many / ("f" + std::to_string(i))).close();
  out.clear();
  cloudflare::list_worker_files(many, many, 2, out);
  EXPECT_EQ(out.size(), 200u);
  // The list goes in already full, so this call must return before it appends anything.
  cloudflare::list_worker_files(many, many, 2, out);
  EXPECT_EQ(out.size(), 200u) << "a full list takes nothing more";
}

TEST(WorkerTree, SizeLimitCountsOnlyWhatACopyTakes) {
  rez::testing::TempDir t;
  const fs::path w = t.path() / "w";
  // 209715190 bytes here and 10 in b.bin make exactly 209715200, which passes because the check is
  // total > limit; the single byte added later tips it over.
  sparse(w / "src/a.bin", cloudflare::kFolderSourceLimit - 10);
  sparse(w / "b.bin", 10);
  sparse(w / "node_modules/huge", std::uint64_t{1} << 30);
  sparse(w / "dist/huge", std::uint64_t{1} << 30);
  // Its target holds 1 GiB, so following the link would break the limit at once.
  fs::create_symlink(w / "node_modules/huge", w / "huge-link");
  EXPECT_TRUE(cloudflare::folder_within_limit(w)) << "exactly the limit";
  sparse(w / "one-more", 1);
  EXPECT_FALSE(cloudflare::folder_within_limit(w));
  // Back to exactly the limit, so the next refusal can only come from vendor/huge.
  fs::remove(w / "one-more");
  sparse(w / "vendor/huge", std::uint64_t{1} << 30);
  EXPECT_FALSE(cloudflare::folder_within_limit(w)) << "the same bytes outside a skipped name count";
}

TEST(WorkerTree, EmptyingNeverFollowsALink) {
  rez::testing::TempDir t;
  const fs::path w = t.path() / "w", keep = t.path() / "keep";
  write_file(keep / "precious", "p");
  write_file(w / "src/index.ts", "x");
  write_file(w / "deep/er/file", "x");
  // One link to a folder at the top and one to a file further down, so that both kinds and the
  // recursion are covered.
  fs::create_directory_symlink(keep, w / "to-keep");
  fs::create_symlink(keep / "precious", w / "deep/precious-link");
  ASSERT_TRUE(cloudflare::remove_tree(w));
  EXPECT_TRUE(fs::is_directory(w));
  EXPECT_TRUE(fs::is_empty(w));
  // The outside file must keep its content: a walk through to-keep would have deleted it.
  EXPECT_EQ(rez::testing::read_file(keep / "precious"), "p");
  cloudflare::discard_folder(w);
  EXPECT_FALSE(fs::exists(w));
  // The folder is already gone, so both steps inside fail and neither shows. remove_tree, called
  // directly below, does report it.
  cloudflare::discard_folder(w);  // nothing there: no failure
  auto r = cloudflare::remove_tree(w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("read " + w.string() + ": "));
}

TEST(WorkerTree, NestingAndConfinement) {
  rez::testing::TempDir t;
  // The temporary folder may itself be reached through a link. confine_to answers with canonical
  // paths, so the expected ones have to start from a canonical root.
  const fs::path root = fs::canonical(t.path());
  fs::create_directories(root / "repo/a");
  fs::create_directories(root / "out");
  // By its text repo/away lies inside the repository; only resolving it shows that it ends in the
  // sibling folder out.
  fs::create_directory_symlink(root / "out", root / "repo/away");
  // The cases try both directions, equal paths, and a against ab, which share leading letters but
  // no folder. None of these paths exist: the check is on text alone.
  struct Case {
    fs::path src, dst;
    bool nested;
  } cases[] = {{root / "a", root / "a/b", true}, {root / "a/b", root / "a", true}, {root / "a", root / "a", true},
               {root / "a", root / "ab", false}, {root / "ab", root / "a", false}};
  for (const auto& c : cases) EXPECT_EQ(!cloudflare::refuse_nested_folders(c.src, c.dst), c.nested) << c.src << " " << c.dst;
  EXPECT_EQ(cloudflare::refuse_nested_folders(root / "a", root / "a/b").error().message,
            (root / "a").string() + " and the destination " + (root / "a/b").string() +
                " would nest inside one another \u2014 choose a source folder that neither contains nor sits inside "
                "the new function's directory");

  const fs::path repo = root / "repo";
  EXPECT_EQ(*cloudflare::confine_to(repo, "."), repo);
  EXPECT_EQ(*cloudflare::confine_to(repo, repo / "a"), repo / "a");
  // The message shows the joined path as asked for, with its "..", not the resolved one.
  EXPECT_EQ(cloudflare::confine_to(repo, "..").error().message, (repo / "..").string() + " is outside the project repository");
  EXPECT_EQ(cloudflare::confine_to(repo, "away").error().message, (repo / "away").string() + " is outside the project repository");
  EXPECT_TRUE(cloudflare::confine_to(repo, "nope").error().message.starts_with("could not resolve " + (repo / "nope").string() + ": "));
  EXPECT_TRUE(cloudflare::confine_to(root / "gone", ".").error().message.starts_with("could not resolve the project root: "));
}

}  // namespace
