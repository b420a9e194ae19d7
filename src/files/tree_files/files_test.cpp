// The text read, the create and the checked write of a code folder, over a
// real folder with a .git, links that lead out and into .git, and files
// that are not text.
#include "files/tree_files/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes can be read back straight
// afterwards.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Flattens a result to one string, so a single comparison covers both the error kind and its exact
// sentence. The value of a success is dropped.
template <class T>
std::string said(const Result<T, tree_files::FsError>& r) {
  if (r) return "ok";
  return (r.error().kind == tree_files::FsError::Kind::Conflict ? "409 " : "400 ") + r.error().message;
}

// Members initialise in declaration order, so `t` must stay above the two paths built from it. The
// temporary folder is made canonical because some expected messages contain resolved paths; `root`
// itself does not exist until the constructor body runs.
struct Folder {
  testing::TempDir t;
  fs::path root = fs::canonical(t.path()) / "code";
  fs::path out = fs::canonical(t.path()) / "out";
  Folder() {
    fs::create_directories(root / ".git");
    fs::create_directories(out);
    put(root / ".git/config", "[core]\n");
    put(out / "secret.txt", "outside\n");
    // Two links whose names look harmless: one leaves the root, the other reaches .git from inside
    // it. Only resolving them reveals that.
    fs::create_directory_symlink(out, root / "away");
    fs::create_directory_symlink(root / ".git", root / "gitlink");
  }
};

TEST(RepoFsFiles, PathRulesOfReadsAndWrites) {
  Folder f;
  put(f.root / "docs/a.md", "# A\n");
  // The two columns differ where the sides resolve differently. For "away" the read follows the
  // link and lands outside, while the write resolves the parent alone and then sees a link. For
  // "docs/a.md/b" the read cannot resolve the path, while the write resolves its parent to a file
  // and lstat reports ENOTDIR.
  struct Case {
    std::string rel, read, write;
  } cases[] = {
      {"docs/a.md", "ok", "ok"},
      {"./docs/./a.md", "ok", "ok"},
      {"", "400 no file path given", "400 no file path given"},
      {"../x", "400 that path may not contain '..'", "400 that path may not contain '..'"},
      {"a\\..\\..\\x", "400 that path may not contain '..'", "400 that path may not contain '..'"},
      {"/etc/passwd", "400 that path must be relative, not absolute", "400 that path must be relative, not absolute"},
      {".git/config", "400 '.git' is not part of the working tree this panel shows",
       "400 refusing to touch a .git directory"},
      {"gitlink/config", "400 '.git' is not part of the working tree this panel shows",
       "400 refusing to touch a .git directory"},
      {"away/secret.txt", "400 'away/secret.txt' escapes the project root — refusing",
       "400 'away/secret.txt' escapes the project root — refusing"},
      {"missing/x.md", "400 'missing/x.md' does not exist",
       "400 the parent directory for 'missing/x.md' does not exist — create it first"},
      {"docs", "400 'docs' is not a file", "400 'docs' is a directory, not a file"},
      {"docs/a.md/b", "400 'docs/a.md/b' does not exist",
       "400 '" + (f.root / "docs/a.md").string() + "' is a file, not a directory"},
      {"away", "400 'away' escapes the project root — refusing", "400 'away' is a symlink — refusing to write through it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(said(tree_files::read_file(f.root, c.rel)), c.read);
    // No expected hash, so the "ok" rows really overwrite docs/a.md; the rows after them rely on
    // its existence, not its text.
    EXPECT_EQ(said(tree_files::write_file_checked(f.root, c.rel, "x\n", std::nullopt)), c.write);
  }
  // The messages do not prove that the disk was left alone, so the link targets are read back.
  EXPECT_EQ(slurp(f.out / "secret.txt"), "outside\n");
  EXPECT_EQ(slurp(f.root / ".git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(f.root / "missing"));
}

TEST(RepoFsFiles, ReadsTextBinaryAndLongFiles) {
  Folder f;
  put(f.root / "t.txt", "héllo\n");
  // The explicit length keeps the bytes after the NUL, where a plain literal would end.
  put(f.root / "nul.bin", std::string("ab\0cd", 5));
  // 0xFF never occurs in UTF-8. The literal is split because a hex escape would otherwise take the
  // "b" as another digit.
  put(f.root / "bad.txt", "a\xff" "b");
  // Longer than the cap, its cut falling inside a two-byte character.
  std::string long_text(tree_files::kTextReadCap - 1, 'a');
  // The first byte of "é" is byte number 2,000,000, the last one read; its second byte falls
  // beyond the cap.
  long_text += "é tail";
  put(f.root / "long.txt", long_text);

  auto t = tree_files::read_file(f.root, " t.txt ");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->path, "t.txt");
  EXPECT_EQ(t->content, "héllo\n");
  EXPECT_EQ(t->hash, store::digest::sha256_hex("héllo\n"));
  // Bytes, not characters: "é" takes two.
  EXPECT_EQ(t->size, 7u);
  EXPECT_FALSE(t->binary);
  EXPECT_FALSE(t->truncated);
  EXPECT_GT(t->mtime_ms, 0);

  // A file that is not text is still a successful read, just without content and hash.
  for (const char* rel : {"nul.bin", "bad.txt"}) {
    auto b = tree_files::read_file(f.root, rel);
    ASSERT_TRUE(b) << rel;
    EXPECT_TRUE(b->binary) << rel;
    EXPECT_FALSE(b->content) << rel;
    EXPECT_FALSE(b->hash) << rel;
  }
  auto l = tree_files::read_file(f.root, "long.txt");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->truncated);
  EXPECT_FALSE(l->binary);
  ASSERT_TRUE(l->content);
  // 2,000,000 bytes were read and the lone first byte of "é" was dropped, leaving 1,999,999.
  EXPECT_EQ(l->content->size(), tree_files::kTextReadCap - 1);
  EXPECT_EQ(l->hash, store::digest::sha256_hex(*l->content));
  // The size is that of the whole file, 2,000,006 bytes, not of the part kept.
  EXPECT_EQ(l->size, long_text.size());
}

// The steps build on each other: the file created here is the one that later collides and is then
// written, so their order matters.
TEST(RepoFsFiles, CreateNeverReplacesAndWriteChecksTheHash) {
  Folder f;
  EXPECT_EQ(said(tree_files::create_entry(f.root, "docs/design/design.mdx", "file", false)),
            "400 the parent directory for 'docs/design/design.mdx' does not exist — create it first");
  auto made = tree_files::create_entry(f.root, "docs/design/design.mdx", "file", true);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, "docs/design/design.mdx");
  EXPECT_EQ(slurp(f.root / "docs/design/design.mdx"), "");
  EXPECT_EQ(said(tree_files::create_entry(f.root, "docs/design/design.mdx", "file", true)), R"(409 {"error":"exists"})");
  // A folder takes the other route, where mkdir reports the taken name.
  EXPECT_EQ(said(tree_files::create_entry(f.root, "docs", "dir", false)), R"(409 {"error":"exists"})");
  // Stopped by the text rule before the parent walk, so no hooks folder is made.
  EXPECT_EQ(said(tree_files::create_entry(f.root, ".git/hooks/x", "file", true)),
            "400 refusing to create inside a .git directory");
  // The walk stops at the link itself; the check on `out/made` below confirms that nothing was
  // created behind it.
  EXPECT_EQ(said(tree_files::create_entry(f.root, "away/made/x", "file", true)),
            "400 '" + (f.root / "away").string() + "' is a symlink — refusing to create directories through it");
  // The kind is tested before the disk is touched.
  EXPECT_EQ(said(tree_files::create_entry(f.root, "x", "link", false)), "400 unknown create kind 'link' — expected file or dir");
  // Under a file: the file target names the parent, the folder walk the step.
  put(f.root / "a.txt", "a\n");
  EXPECT_EQ(said(tree_files::create_entry(f.root, "a.txt/b", "file", false)),
            "400 '" + (f.root / "a.txt").string() + "' is a file, not a directory");
  EXPECT_EQ(said(tree_files::create_entry(f.root, "a.txt/b/c.txt", "file", true)),
            "400 '" + (f.root / "a.txt").string() + "' exists and is not a directory");
  EXPECT_EQ(slurp(f.root / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(f.out / "made"));

  auto hash = tree_files::write_file_checked(f.root, "docs/design/design.mdx", "one\n", std::nullopt);
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(*hash, store::digest::sha256_hex("one\n"));
  // "00" can never equal a 64-digit hash, so this must conflict, and the answer carries the hash
  // of the "one\n" still on disk.
  EXPECT_EQ(said(tree_files::write_file_checked(f.root, "docs/design/design.mdx", "two\n", std::string_view("00"))),
            R"(409 {"error":"conflict","hash":")" + *hash + "\"}");
  // The hash returned by the previous write is accepted as the expected one, because the refused
  // save in between changed nothing.
  EXPECT_EQ(said(tree_files::write_file_checked(f.root, "docs/design/design.mdx", "two\n", std::string_view(*hash))), "ok");
  EXPECT_EQ(slurp(f.root / "docs/design/design.mdx"), "two\n");
  // A missing file's hash is the empty text.
  EXPECT_EQ(said(tree_files::write_file_checked(f.root, "docs/new.md", "n\n", std::string_view(""))), "ok");
  // One byte over the cap, the smallest size refused, and enough to show 3907 against 3906.
  EXPECT_EQ(said(tree_files::write_file_checked(f.root, "docs/big.md", std::string(tree_files::kTextWriteCap + 1, 'a'),
                                            std::nullopt)),
            "400 that file is 3907 KB — the working-tree write cap is 3906 KB");
  EXPECT_EQ(said(tree_files::write_file_checked(f.root, "docs/nul.md", std::string("a\0b", 3), std::nullopt)),
            "400 refusing to write binary content through the text file route");
}

}  // namespace
}  // namespace rez
