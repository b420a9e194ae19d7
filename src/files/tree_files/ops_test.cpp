// The listing, stat, blob, delete, rename, copy and Trash of a file tree,
// over a real folder with a .git, links that lead out, and the Trash under
// the test's own data folder.
#include "files/tree_files/ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "base/json/record_fwd.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "files/tree_files/trash.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// A stream does not create folders, so the parents come first. The unnamed stream closes at the
// end of its statement, so the bytes are in the file before the next step reads it.
void put_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Flattens a result into one string, so that a table can compare kind and message together: 409
// stands for a Conflict, 400 for any other error, ok for success.
template <class T>
std::string op_said(const Result<T, tree_files::FsError>& r) {
  if (r) return "ok";
  return (r.error().kind == tree_files::FsError::Kind::Conflict ? "409 " : "400 ") + r.error().message;
}

// The tree that each file operation test starts from. The order of the members matters: `base` is
// made from `t`, and `root` and `data` from `base`. `data` points the Trash into the temporary
// folder, away from the real one of whoever runs the tests.
struct Tree {
  testing::TempDir t;
  // Canonical, because expected messages and paths are compared as text and would differ if the
  // temporary folder were reached through a link.
  fs::path base = fs::canonical(t.path());
  fs::path root = base / "code";
  testing::ScopedEnv data{"XDG_DATA_HOME", (base / "data").string()};
  Tree() {
    fs::create_directories(root / ".git");
    // A near miss for the .git rule: it has to show up in the listing, which proves that the whole
    // name is compared and not its beginning.
    fs::create_directories(root / ".github");
    fs::create_directories(base / "out");
    put_bytes(root / "B.txt", "bb");
    put_bytes(root / "a.txt", "a");
    put_bytes(root / "docs/x.md", "x");
    // The eight bytes of the PNG signature. They include a byte above 0x7F and line ends, which a
    // careless encoder or a text mode would damage.
    put_bytes(root / "img.png", std::string("\x89PNG\r\n\x1a\n", 8));
    put_bytes(base / "out/secret", "s");
    // Leads out of the root, for the cases on escaping paths and on links as entries.
    fs::create_directory_symlink(base / "out", root / "away");
  }
};

TEST(RepoFsOps, ListingAndStat) {
  Tree f;
  auto listed = tree_files::list_dir(f.root, "");
  ASSERT_TRUE(listed) << listed.error().message;
  // Folders first, then bytes (B before a); .git never; a link is a file.
  EXPECT_EQ(json::to_json(listed->entries),
            R"([{"name":".github","kind":"dir"},{"name":"docs","kind":"dir"},{"name":"B.txt","kind":"file","size":2},)"
            R"({"name":"a.txt","kind":"file","size":1},{"name":"away","kind":"file","size":)" +
                std::to_string((f.base / "out").string().size()) +
                R"(},{"name":"img.png","kind":"file","size":8}])");
  // The link is listed as an entry, yet it cannot be entered, because its target lies outside the
  // root.
  EXPECT_EQ(op_said(tree_files::list_dir(f.root, "away")), "400 'away' escapes the project root — refusing");
  EXPECT_EQ(op_said(tree_files::list_dir(f.root, "a.txt")), "400 'a.txt' is not a directory");

  // M and S stand for values that depend on the run or the file system: the times, and the sizes
  // of folders and links. The size of a plain file is known and compared as it is.
  struct Case {
    std::string rel, want;
  } cases[] = {
      {"a.txt", R"({"exists":true,"size":1,"mtimeMs":M,"kind":"file"})"},
      {"docs", R"({"exists":true,"size":S,"mtimeMs":M,"kind":"dir"})"},
      {"away", R"({"exists":true,"size":S,"mtimeMs":M,"kind":"symlink"})"},
      {"missing", R"({"exists":false,"size":0,"mtimeMs":0,"kind":"file"})"},
      {"newdir/new.txt", R"({"exists":false,"size":0,"mtimeMs":0,"kind":"file"})"},
      {"", "400 no file path given"},
      {".git/HEAD", "400 refusing to touch a .git directory"},
      {"away/secret", "400 'away/secret' escapes the project root — refusing"},
  };
  for (const auto& c : cases) {
    auto got = tree_files::stat_path(f.root, c.rel);
    std::string text = got ? json::to_json(*got) : op_said(got);
    if (got && got->exists) {
      // The time goes first; after that the only digits left are those of the size, so the next
      // search cannot hit the wrong place.
      text.replace(text.find(std::to_string(got->mtime_ms)), std::to_string(got->mtime_ms).size(), "M");
      if (got->kind != "file") text.replace(text.find(std::to_string(got->size)), std::to_string(got->size).size(), "S");
    }
    EXPECT_EQ(text, c.want) << c.rel;
  }
}

TEST(RepoFsOps, BlobsReadAndWrite) {
  Tree f;
  auto png = tree_files::read_blob(f.root, "img.png", std::nullopt);
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(json::to_json(*png), R"({"path":"img.png","mime":"image/png","size":8,"base64":"iVBORw0KGgo=","truncated":false})");
  // A limit of 0 counts as a limit and not as none: no bytes come back, but the true size of 8
  // does.
  auto capped = tree_files::read_blob(f.root, "img.png", 0);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->base64, "");
  EXPECT_EQ(capped->size, 8u);
  EXPECT_EQ(op_said(tree_files::read_blob(f.root, "a.txt", std::nullopt)),
            "400 'a.txt' is not a supported blob type — expected one of: png, jpg, jpeg, gif, svg, webp, bmp, ico, pdf, "
            "docx, xlsx, xlsm");
  // "AA==" is valid Base64, so the refusal can only come from the type. The list is shorter than
  // the one for reading, as the three Office types are missing.
  EXPECT_EQ(op_said(tree_files::write_blob(f.root, "a.docx", "AA==")),
            "400 'a.docx' is not a supported blob type — expected one of: png, jpg, jpeg, gif, svg, webp, bmp, ico, pdf");
  // A data URL, white space and padding: the bytes round-trip.
  auto wrote = tree_files::write_blob(f.root, "new.PNG", "data:image/png;base64,iVBO Rw0K\nGgo=");
  ASSERT_TRUE(wrote) << wrote.error().message;
  // Without white space and padding 11 characters remain: 66 bits, which are 8 bytes and 2 bits
  // that are dropped. The upper-case PNG in the name is accepted as well.
  EXPECT_EQ(*wrote, 8u);
  EXPECT_EQ(testing::read_file(f.root / "new.PNG"), testing::read_file(f.root / "img.png"));
  EXPECT_EQ(op_said(tree_files::write_blob(f.root, "x.png", "ab*c")), "400 invalid base64 character: *");
  // Lengths 0 to 6 meet each remainder of a division by three, so they cover no padding, one = and
  // two, and also the empty file.
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    ASSERT_TRUE(tree_files::write_blob(f.root, "rt.png", tree_files::base64_encode(bytes)));
    EXPECT_EQ(testing::read_file(f.root / "rt.png"), bytes);
  }
}

TEST(RepoFsOps, DeleteRenameCopy) {
  Tree f;
  // The calls run while the array is being built, so all of them are done before the first
  // comparison. Each is refused, so none changes the tree for the next.
  struct Case {
    std::string what, got;
  } cases[] = {
      {"400 'docs' is a directory — refusing to delete it here", op_said(tree_files::delete_file(f.root, "docs"))},
      {"400 'away' is a symlink — refusing to delete through it", op_said(tree_files::delete_file(f.root, "away"))},
      {R"(400 {"error":"not_found"})", op_said(tree_files::delete_file(f.root, "gone.txt"))},
      {"409 {\"error\":\"exists\"}", op_said(tree_files::rename_entry(f.root, "a.txt", "B.txt"))},
      {"400 'away' is a symlink — refusing to rename it", op_said(tree_files::rename_entry(f.root, "away", "w"))},
      {"400 both from and to are required", op_said(tree_files::rename_entry(f.root, "a.txt", " "))},
      {"400 refusing to touch a .git directory", op_said(tree_files::rename_entry(f.root, "a.txt", ".git/a"))},
      {"400 'docs' cannot be copied into itself", op_said(tree_files::copy_entry(f.root, "docs", "docs/old"))},
      {"400 'away' is a symlink — refusing to copy it", op_said(tree_files::copy_entry(f.root, "away", "w"))},
      {"400 'nope' does not exist", op_said(tree_files::copy_entry(f.root, "nope", "w"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.what);
  // The refused calls left their sources in place.
  EXPECT_TRUE(fs::exists(f.root / "a.txt"));
  EXPECT_TRUE(fs::exists(f.root / "docs"));

  ASSERT_EQ(op_said(tree_files::delete_file(f.root, "B.txt")), "ok");
  EXPECT_FALSE(fs::exists(f.root / "B.txt"));
  // A new folder in `to` makes the rename a move. It also gives docs its second file, which the
  // counts of the copy below rely on.
  ASSERT_EQ(op_said(tree_files::rename_entry(f.root, "a.txt", "docs/a.txt")), "ok");
  EXPECT_EQ(testing::read_file(f.root / "docs/a.txt"), "a");

  auto copied = tree_files::copy_entry(f.root, "docs", "docs2");
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->path, "docs2");
  EXPECT_EQ(copied->entries, 3u);  // the folder and its two files
  // One byte each from x.md and a.txt; the folder's own size is not added.
  EXPECT_EQ(copied->bytes, 2u);
  EXPECT_EQ(testing::read_file(f.root / "docs2/x.md"), "x");

  // A folder holding a link, or a .git, is refused before anything is written.
  fs::create_symlink(f.root / "docs2/x.md", f.root / "docs2/l");
  EXPECT_EQ(op_said(tree_files::copy_entry(f.root, "docs2", "docs3")),
            "400 'docs2/l' is a symbolic link; a copy neither follows nor recreates links");
  // The link has to go first, or it could be what stops the next copy instead of the .git.
  fs::remove(f.root / "docs2/l");
  fs::create_directories(f.root / "docs2/sub/.git");
  EXPECT_EQ(op_said(tree_files::copy_entry(f.root, "docs2", "docs3")),
            "400 'docs2/sub' holds a .git folder; copy a repository with git");
  // Covers the copy that worked, whose temporary folder was renamed away, and the two refused
  // ones, which stopped before making one.
  for (const auto& e : fs::directory_iterator(f.root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".rez-copy-")) << e.path();
  EXPECT_FALSE(fs::exists(f.root / "docs3"));
}

TEST(RepoFsOps, TrashKeepsWhereItCameFrom) {
  Tree f;
  // The space and the percent sign both need escaping in the Trash's info file, while the stored
  // file keeps them plain.
  put_bytes(f.root / "src/a b%.ts", "x");
  put_bytes(f.root / "src2/a b%.ts", "y");
  auto one = tree_files::trash_entry(f.root, "src/a b%.ts");
  ASSERT_TRUE(one) << one.error().message;
  // Follows from XDG_DATA_HOME, which the fixture set to base/data.
  const fs::path trash = f.base / "data/Trash";
  EXPECT_EQ(one->name, "a b%.ts");
  EXPECT_EQ(one->to, (trash / "files/a b%.ts").string());
  EXPECT_FALSE(fs::exists(f.root / "src/a b%.ts"));
  EXPECT_EQ(testing::read_file(trash / "files/a b%.ts"), "x");
  const std::string info = testing::read_file(trash / "info/a b%.ts.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + tree_files::encode_trash_path((f.root / "src/a b%.ts").string()) +
                               "\nDeletionDate="))
      << info;
  // The check above builds its text with encode_trash_path itself; this one spells the escapes
  // out, so a mistake in that function would show.
  EXPECT_NE(info.find("a%20b%25.ts"), std::string::npos) << info;
  // The same name again takes the next free one; a folder goes whole.
  auto two = tree_files::trash_entry(f.root, "src2/a b%.ts");
  ASSERT_TRUE(two) << two.error().message;
  // The number goes before the extension, so the file keeps its type, and the info file carries
  // the same new name.
  EXPECT_EQ(two->to, (trash / "files/a b%.2.ts").string());
  EXPECT_TRUE(fs::exists(trash / "info/a b%.2.ts.trashinfo"));
  ASSERT_TRUE(tree_files::trash_entry(f.root, "docs"));
  EXPECT_EQ(testing::read_file(trash / "files/docs/x.md"), "x");
  // A link goes as the link; its target stays.
  ASSERT_TRUE(tree_files::trash_entry(f.root, "away"));
  EXPECT_TRUE(fs::is_symlink(trash / "files/away"));
  EXPECT_TRUE(fs::exists(f.base / "out/secret"));

  EXPECT_EQ(op_said(tree_files::trash_entry(f.root, "gone")), R"(400 {"error":"not_found"})");
  EXPECT_EQ(op_said(tree_files::trash_entry(f.root, ".git")), "400 refusing to touch a .git directory");
  // The root itself cannot be sent to the Trash.
  EXPECT_EQ(op_said(tree_files::trash_entry(f.root, ".")), "400 '.' has no file name");
  // A Trash that cannot be made is the person's sentence.
  put_bytes(f.base / "blocked", "a file where the data folder goes");
  // Replaces the fixture's value for the rest of the test. A plain file stands where a folder is
  // needed, so no Trash can be created below it.
  testing::ScopedEnv blocked{"XDG_DATA_HOME", (f.base / "blocked").string()};
  const std::string r = op_said(tree_files::trash_entry(f.root, "img.png"));
  // Only the start is compared, as the rest gives a reason this test does not fix.
  EXPECT_TRUE(r.starts_with("400 " + (f.root / "img.png").string() + " could not be moved to the Trash: ")) << r;
  // The failed move left the entry where it was.
  EXPECT_TRUE(fs::exists(f.root / "img.png"));
}

// Names of temporary copies never repeat, even from two threads at once;
// removing a path takes a folder whole, a link alone, and nothing quietly.
TEST(RepoFsOps, ScratchNamesAndPathRemoval) {
  // One list per thread, so the threads share nothing here but the counter inside scratch_suffix.
  // The lists are read only after both joins.
  std::vector<std::string> a, b;
  std::thread one([&] { for (int i = 0; i < 500; ++i) a.push_back(tree_files::scratch_suffix()); });
  std::thread two([&] { for (int i = 0; i < 500; ++i) b.push_back(tree_files::scratch_suffix()); });
  one.join();
  two.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // A set drops repeats, so 500 + 500 names stay 1000 only if no two are equal.
  EXPECT_EQ(all.size(), 1000u);
  const std::string& s = a.front();
  EXPECT_EQ(s.substr(0, s.find('-')), std::to_string(::getpid()));
  // Two dashes mean three parts; a negative time would have brought a third dash.
  EXPECT_EQ(std::count(s.begin(), s.end(), '-'), 2);

  testing::TempDir dir;
  fs::create_directories(dir / "kept/inner");
  testing::write_file(dir / "kept/inner/x", "x");
  fs::create_directory_symlink(dir / "kept", dir / "link");
  tree_files::remove_path(dir / "link");
  // symlink_status looks at the link itself, so the answer does not depend on whether its target
  // is there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  // The folder behind the link kept its content: the removal did not go through it.
  EXPECT_EQ(testing::read_file(dir / "kept/inner/x"), "x");
  testing::write_file(dir / "file", "f");
  tree_files::remove_path(dir / "file");
  EXPECT_FALSE(fs::exists(dir / "file"));
  tree_files::remove_path(dir / "kept");
  EXPECT_FALSE(fs::exists(dir / "kept"));
  // Nothing to compare: the test passes if the call returns without throwing.
  tree_files::remove_path(dir / "never-there");
}

}  // namespace
}  // namespace rez
