// A project's code folder through its working-tree routes on the real
// program: the path rules, links that lead out, the save against its hash,
// the Trash under the test's data folder, the MDX gate of an agent's save,
// and the changelog of each change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::repofs {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

// One long scenario against a running program. Later steps use the files that earlier ones left
// behind, so their order matters.
TEST(RepoFsOnKivd, CodeFolderFilesRoundTrip) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path code = s.home.dir / "code";
  const fs::path out = s.home.dir / "outside";
  fs::create_directories(code / "src");
  fs::create_directories(out);
  // The file behind the link really exists, so the refusal of `lnk/hostname` comes from where it
  // lies and not from a missing file.
  std::ofstream(out / "hostname") << "secret";
  ASSERT_EQ(testing::run_shell("git init -q '" + code.string() + "'").code, 0);
  fs::create_directory_symlink(out, code / "lnk");
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // Written as a JSON string, so a quote or backslash in the folder's path is escaped before it is
  // put into the body below.
  const std::string folder = json::write(json::Value(code.string()));
  // The project was made without a repository; this points both its repository and its working
  // folder at the code folder.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + folder + R"(,"workingDir":)" + folder + "}").status,
            200u);

  // The expected sentences also pin which rule answers. `..` and `.git` are refused by name and
  // the link by where it leads, while `src`, though a folder, is refused for its type.
  struct Case {
    std::string target;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/api/projects/p1/repo/file?path=../../etc/passwd", 400, "that path may not contain '..'"},
      {"/api/projects/p1/repo/file?path=lnk/hostname", 400, "'lnk/hostname' escapes the project root — refusing"},
      {"/api/projects/p1/repo/file?path=.git/config", 400, "'.git' is not part of the working tree this panel shows"},
      {"/api/projects/p1/repo/tree?path=lnk", 400, "'lnk' escapes the project root — refusing"},
      {"/api/projects/p1/repo/blob?path=src", 400,
       "'src' is not a supported blob type — expected one of: png, jpg, jpeg, gif, svg, webp, bmp, ico, pdf, docx, "
       "xlsx, xlsm"},
  };
  for (const auto& c : cases) {
    const kf::Answer a = s.call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.target;
  }

  // The file is new and no hash is sent. The hash in the answer is the one the next save has to
  // present.
  const kf::Answer first = s.call("PUT", "/api/projects/p1/repo/file", R"({"path":"src/a.ts","content":"x"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string hash = kf::str(first.json(), "hash");
  const kf::Answer second = s.call("PUT", "/api/projects/p1/repo/file",
                                   R"({"path":"src/a.ts","content":"y","expectedHash":")" + hash + "\"}");
  ASSERT_EQ(second.status, 200u) << second.body;
  // Sends the first hash again, although the second save has replaced `x` with `y`. The 409
  // carries the hash of the current content, which a client needs to tell what it would overwrite.
  const kf::Answer stale = s.call("PUT", "/api/projects/p1/repo/file",
                                  R"({"path":"src/a.ts","content":"z","expectedHash":")" + hash + "\"}");
  EXPECT_EQ(stale.status, 409u) << stale.body;
  EXPECT_EQ(kf::str(stale.json(), "error"), "conflict");
  EXPECT_EQ(kf::str(stale.json(), "hash"), kf::str(second.json(), "hash"));
  const kf::Answer tree = s.call("GET", "/api/projects/p1/repo/tree?path=src");
  // The size of 1 is the single byte of `y`.
  EXPECT_EQ(tree.body.find(R"("entries":[{"name":"a.ts","kind":"file","size":1}])") != std::string::npos, true)
      << tree.body;

  const kf::Answer trashed = s.call("POST", "/api/projects/p1/repo/trash", R"({"path":"src/a.ts"})");
  ASSERT_EQ(trashed.status, 200u) << trashed.body;
  // The freedesktop layout: `files` holds the removed item and `info` a small text file that
  // records where it came from.
  const fs::path trash = s.home.dir / "home/.local/share/Trash";
  EXPECT_FALSE(fs::exists(code / "src/a.ts"));
  // Finding `y` here also proves that the refused save of `z` never reached the file.
  EXPECT_EQ(testing::read_file(trash / "files/a.ts"), "y");
  EXPECT_NE(testing::read_file(trash / "info/a.ts.trashinfo").find("Path=" + (code / "src/a.ts").string()),
            std::string::npos);
  EXPECT_EQ(kf::str(kf::member(trashed.json(), "trashed"), "name"), "a.ts");

  // An agent's system MDX document that does not check is refused, and
  // nothing is written; the window's own save is not checked.
  const std::string mdx = R"({"path":"docs/x.mdx","content":"<Calout />\n"})";
  // The folder is made first, so the refusal that follows cannot be caused by a missing parent.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/repo/create", R"({"path":"docs","kind":"dir"})").status, 200u);
  const kf::Answer refused = s.call("PUT", "/api/projects/p1/repo/file", mdx);
  EXPECT_EQ(refused.status, 422u) << refused.body;
  // Only the start is compared, because the rest is the MDX checker's own detail.
  EXPECT_TRUE(kf::str(refused.json(), "error").starts_with("`docs/x.mdx` is not valid MDX (")) << refused.body;
  EXPECT_FALSE(fs::exists(code / "docs/x.mdx"));
  // The same body sent as "ui" goes through. It leaves `docs/x.mdx` on disk, which the next cases
  // need as a file standing where a folder is expected.
  const auto window = kf::call(s.port, "PUT", "/api/projects/p1/repo/file", mdx, "ui");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->status, 200u) << window->body;

  // Writes under a file name the file; the create's folder walk names its step.
  struct Write {
    // The targets all lie below the file `docs/x.mdx`. The two sentences differ because with
    // `mkdirParents` the file is met while folders are being made, and without it as the parent of
    // the new entry.
    std::string method, target, body, error;
  } writes[] = {
      {"PUT", "/api/projects/p1/repo/file", R"({"path":"docs/x.mdx/y.md","content":"x"})",
       "'" + fs::canonical(code / "docs/x.mdx").string() + "' is a file, not a directory"},
      {"POST", "/api/projects/p1/repo/create", R"({"path":"docs/x.mdx/y.md","kind":"file"})",
       "'" + fs::canonical(code / "docs/x.mdx").string() + "' is a file, not a directory"},
      {"POST", "/api/projects/p1/repo/create", R"({"path":"docs/x.mdx/y/z.md","kind":"file","mkdirParents":true})",
       "'" + fs::canonical(code / "docs/x.mdx").string() + "' exists and is not a directory"},
  };
  for (const auto& w : writes) {
    const kf::Answer a = s.call(w.method, w.target, w.body);
    EXPECT_EQ(a.status, 400u) << w.body << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), w.error) << w.body;
  }
  // The refused writes must not have replaced or emptied the file that stood in their way.
  EXPECT_EQ(testing::read_file(code / "docs/x.mdx"), "<Calout />\n");

  // Create, copy, rename: a taken name is 409 {"error":"exists"}.
  EXPECT_EQ(s.call("POST", "/api/projects/p1/repo/copy", R"({"from":"docs","to":"docs2"})").status, 200u);
  // The copy just above took the name `docs2`, so the rename has to stop and leave both folders in
  // place.
  const kf::Answer taken = s.call("POST", "/api/projects/p1/repo/rename", R"({"from":"docs","to":"docs2"})");
  EXPECT_EQ(taken.status, 409u);
  EXPECT_EQ(taken.body, R"({"error":"exists"})");
  EXPECT_EQ(s.call("POST", "/api/projects/p1/repo/rename", R"({"from":"docs2","to":"docs3"})").status, 200u);
  // The text has gone through the copy to `docs2` and the rename to `docs3`, so this checks the
  // content of both steps.
  EXPECT_EQ(testing::read_file(code / "docs3/x.mdx"), "<Calout />\n");
  const kf::Answer gone = s.call("DELETE", "/api/projects/p1/repo/file?path=docs3/x.mdx");
  EXPECT_EQ(gone.status, 200u) << gone.body;
  // Deleting the same path twice shows that a missing file is answered with 400, while the unknown
  // project below gives 404.
  const kf::Answer again = s.call("DELETE", "/api/projects/p1/repo/file?path=docs3/x.mdx");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, R"({"error":"not_found"})");
  EXPECT_EQ(s.call("GET", "/api/projects/nope/repo/tree").status, 404u);

  // Each change is in the project's changelog.
  const kf::Answer log = s.call("GET", "/api/projects/p1/changelog");
  // One name for each kind of change made above. A failure prints only the first 400 characters of
  // the log.
  for (const char* tool : {"repo_file_write", "repo_trash", "repo_create", "repo_copy", "repo_rename", "repo_delete"})
    EXPECT_NE(log.body.find(tool), std::string::npos) << tool << " " << log.body.substr(0, 400);
}

}  // namespace
}  // namespace rez::repofs
