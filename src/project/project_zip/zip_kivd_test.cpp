// Project archives through the real kivd: a plan exported to a zip that
// standard tools read, imported again under another id, and the refusals
// of archives that are not project exports.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Joins the status and the body's "error" field as "400 message", so that one comparison checks
// both the code and the words.
std::string error_of_zip(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// Entry names in the order the archive holds them, one for each line `unzip -Z1` prints. The exit
// code is not looked at, so the caller asserts that the list is not empty before it takes the last
// name.
std::vector<std::string> zip_names(const fs::path& zip) {
  auto ran = testing::run_shell("unzip -Z1 '" + zip.string() + "'");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < ran.out.size()) {
    const std::size_t nl = ran.out.find('\n', at);
    // With no newline left, `nl` is npos and substr cuts the huge count at the end of the text.
    // For "a\nbc": "a" is taken and `at` becomes 2, then "bc" is taken and `at` becomes 4, the
    // size, which ends the loop.
    out.push_back(ran.out.substr(at, nl - at));
    at = nl == std::string::npos ? ran.out.size() : nl + 1;
  }
  return out;
}

// The steps share one service and one root and lean on each other: the first export makes the zip
// that the later imports read, and the projects already there are what the "already exists"
// refusals meet.
TEST(ProjectZipOverHttp, ExportImportAndRefusals) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // The id comes from the title: "Q3 Roadmap!" becomes q3-roadmap, which the paths below spell
  // out.
  ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Q3 Roadmap!"})").status, 200u);
  ASSERT_EQ(svc.call("POST", "/api/projects/q3-roadmap/c/tasks", R"({"title":"Phase","fields":{"kind":"phase"}})").status,
            200u);
  const fs::path root = svc.home.root();
  ASSERT_TRUE(fs::exists(root / "q3-roadmap/rez.json"));
  // Two files the export has to pass over, written before it runs so that the checks on the names
  // have something to catch.
  testing::write_file(root / "q3-roadmap/state.json", "{}");
  testing::write_file(root / "q3-roadmap/notes.md~", "scratch");
  testing::TempDir out;
  const std::string zip = (out / "q3.zip").string();
  Answer made = svc.call("POST", "/api/projects/q3-roadmap/export-zip", R"({"to":")" + zip + R"("})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value sum = made.json();
  EXPECT_EQ(str(sum, "project"), "q3-roadmap");
  EXPECT_EQ(str(sum, "to"), zip);
  EXPECT_EQ(num(sum, "blobs"), 0);
  EXPECT_GT(num(sum, "files"), 1);
  EXPECT_FALSE(fs::exists(out / "q3.zip.part"));
  auto names = zip_names(zip);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "q3-roadmap/.rez-export.json");
  // The manifest is set aside first: it comes last though its "." sorts before letters, so it
  // would break the order check, and the summary's file count does not include it.
  std::vector<std::string> files(names.begin(), names.end() - 1);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_EQ(static_cast<std::int64_t>(files.size()), num(sum, "files"));
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("q3-roadmap/")) << n;
    EXPECT_NE(n, "q3-roadmap/state.json");
    EXPECT_NE(n, "q3-roadmap/notes.md~");
  }
  // `unzip -t` unpacks each entry in memory and compares its checksum; exit code 0 means it found
  // no error.
  EXPECT_EQ(testing::run_shell("unzip -tq '" + zip + "'").code, 0);
  // Deflated, dated 1980-01-01 00:00 and mode 0644 on every entry.
  const std::string info = testing::run_shell("zipinfo '" + zip + "' q3-roadmap/rez.json").out;
  // `unx` marks the entry as made on Unix, which is why its mode shows as rwx letters, and `defN`
  // is deflate at the normal level.
  for (const char* part : {"-rw-r--r--", "unx", "defN", "80-Jan-01 00:00"})
    EXPECT_NE(info.find(part), std::string::npos) << part << " in " << info;
  // The same target a second time: an export does not write over a file, so the zip from the first
  // one stays as it was for the imports below.
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/q3-roadmap/export-zip", R"({"to":")" + zip + R"("})")),
            "400 " + zip + " already exists; choose another file");
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/q3-roadmap/export-zip",
                              R"({"to":")" + (root / "q3-roadmap/x.zip").string() + R"("})")),
            "400 the zip cannot be written inside the project it holds");
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/q3-roadmap/export-zip", R"({"to":"rel.zip"})")),
            "400 `to` must be an absolute path");

  // The exported project is still in this root, so the import has to name another id.
  Answer imported = svc.call("POST", "/api/projects/import-zip", R"({"from":")" + zip + R"(","as":"copy-1"})");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  EXPECT_EQ(str(imported.json(), "renamedFrom"), "q3-roadmap");
  EXPECT_EQ(num(imported.json(), "files"), num(sum, "files"));
  // The rename reaches inside the files too: rez.json has to carry the new id, not only the
  // folder.
  auto rez = json::parse(testing::read_file(root / "copy-1/rez.json"));
  ASSERT_TRUE(rez);
  EXPECT_EQ(str(*rez, "id"), "copy-1");
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/import-zip", R"({"from":")" + zip + R"(","as":"copy-1"})")),
            "400 project 'copy-1' already exists in this folder; import under another id (`as`)");
  // The imported plan reads as a plan under its new id.
  Answer plan = svc.call("GET", "/api/plans/copy-1");
  EXPECT_EQ(plan.status, 200u) << plan.body;
  EXPECT_TRUE(fs::is_empty(root / ".rez/staging") || !fs::exists(root / ".rez/staging"));

  // A path that is not absolute, a file that is not there (404: it names what
  // is missing), a file that is no zip.
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/import-zip", R"({"from":"q3.zip"})")),
            "400 `from` must be an absolute path");
  // The array form may end after `from`: no other id, so the export's own.
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/import-zip", "[\"" + zip + "\"]")),
            "400 project 'q3-roadmap' already exists in this folder; import under another id (`as`)");
  const std::string nowhere = (out / "nowhere.zip").string();
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/import-zip", R"({"from":")" + nowhere + R"("})")),
            "404 open " + nowhere + ": No such file or directory");
  testing::write_file(out / "plain.txt", "not a zip");
  const Answer plain = svc.call("POST", "/api/projects/import-zip", R"({"from":")" + (out / "plain.txt").string() + R"("})");
  EXPECT_EQ(plain.status, 400u) << plain.body;
  // Only the front of the message is compared; the reason after the colon is not pinned here.
  EXPECT_TRUE(str(plain.json(), "error").starts_with((out / "plain.txt").string() + " is not a zip file: ")) << plain.body;
  // Archives that are not project exports.
  struct Bad {
    // Entry order is the order given here, and the first refusal relies on it: 'a' is named before
    // 'b'.
    std::vector<std::string> files;  // made under the zip's folder, zipped as given
    const char* out;
  } bad[] = {
      {{"a/rez.json", "b/project.json"}, "400 the zip holds more than one folder ('a' and 'b'); a project export is one"},
      {{"p/tasks/A.md", "p/tasks/a.md"},
       "400 'tasks/A.md' and 'tasks/a.md' are one file on a Windows or macOS file system; the zip cannot be unpacked "
       "there as it is"},
      {{"p/rez.json"},
       "400 the zip is not a layout v2 project folder (no rez.json): a layout v1 folder is upgraded where it is (`rez "
       "store upgrade`), not imported"},
      {{"p/repo/x"},
       "400 the entry 'repo/x' is under a folder an export never holds (.git, .local, repo, node_modules); the zip was "
       "not made by `rez export`"},
      {{"x"}, "400 the entry 'x' is not inside a project folder"},
  };
  // Each case gets its own zip name, because `zip` adds to an archive that already exists instead
  // of starting a new one.
  int n = 0;
  for (const auto& b : bad) {
    testing::TempDir src;
    std::string list;
    for (const auto& f : b.files) {
      // The A.md and a.md case needs a case-sensitive file system here, or the two would be one
      // file.
      testing::write_file(src / f, "{}");
      list += " '" + f + "'";
    }
    const std::string bad_zip = (out / ("bad" + std::to_string(n++) + ".zip")).string();
    // Run from inside the source folder so that entries are stored as "p/rez.json" with no leading
    // path. Without -r only the named files go in, with no folder entries.
    ASSERT_EQ(testing::run_shell("cd '" + src.path().string() + "' && zip -q '" + bad_zip + "'" + list).code, 0);
    EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/import-zip", R"({"from":")" + bad_zip + R"("})")), b.out);
  }
  testing::TempDir src;
  testing::write_file(src / "p/rez.json", "{}");
  fs::create_symlink("/etc/passwd", src / "p/link");
  const std::string link_zip = (out / "link.zip").string();
  // -y stores the link itself; without it `zip` would follow the link and pack the target's
  // contents as a plain file. There is no project.json either, so the answer also shows that links
  // are refused before the layout is checked.
  ASSERT_EQ(testing::run_shell("cd '" + src.path().string() + "' && zip -q -y '" + link_zip + "' p/rez.json p/link").code, 0);
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/import-zip", R"({"from":")" + link_zip + R"("})")),
            "400 the entry 'p/link' is a link; a project folder holds none");
}

// Blobs that pointer files name travel with the archive, checked against
// their names on the way in.
TEST(ProjectZipOverHttp, BlobsTravelAndAreChecked) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Blobs"})").status, 200u);
  const fs::path root = svc.home.root();
  const std::string bytes = "blob bytes\n";
  testing::TempDir scratch;
  testing::write_file(scratch / "bytes", bytes);
  // sha256sum prints the 64 hex digits first and the file name after them. A failed command would
  // give a shorter text, which the next line catches.
  const std::string hash = testing::run_shell("sha256sum '" + (scratch / "bytes").string() + "'").out.substr(0, 64);
  ASSERT_EQ(hash.size(), 64u);
  // Put straight into the root's blob store, where a blob lies under the first two digits of its
  // hash.
  testing::write_file(root / ".rez/blobs" / hash.substr(0, 2) / hash, bytes);
  // The size is that of `bytes`: "blob bytes" is 10 characters and the newline makes 11.
  const std::string pointer = R"({"rezBlob":1,"sha256":")" + hash + R"(","size":11,"mime":"text/plain","name":"a.bin"})";
  testing::write_file(root / "blobs/assets/a.bin.ptr.json", pointer);
  // A second pointer to the same blob: the export counts blobs, not pointers, so the count below
  // is 1.
  testing::write_file(root / "blobs/assets/b.bin.ptr.json", pointer);
  // This pointer names a blob the store does not have. The export still succeeds, leaves it out of
  // the count and names its hash in the manifest.
  testing::write_file(root / "blobs/assets/c.bin.ptr.json",
                      R"({"rezBlob":1,"sha256":")" + std::string(64, 'e') + R"(","size":1,"mime":"x","name":"c"})");
  testing::TempDir out;
  const std::string zip = (out / "b.zip").string();
  Answer made = svc.call("POST", "/api/projects/blobs/export-zip", R"({"to":")" + zip + R"("})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(num(made.json(), "blobs"), 1);
  const std::string manifest = testing::run_shell("unzip -p '" + zip + "' blobs/.rez-export.json").out;
  EXPECT_NE(manifest.find(std::string(64, 'e')), std::string::npos) << manifest;
  // Imported elsewhere: the blob lands in that root's store.
  fs::remove(root / ".rez/blobs" / hash.substr(0, 2) / hash);
  Answer imported = svc.call("POST", "/api/projects/import-zip", R"({"from":")" + zip + R"(","as":"blobs-2"})");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  EXPECT_EQ(num(imported.json(), "blobs"), 1);
  // The store's copy was removed before the import, so these bytes can only have come out of the
  // archive.
  EXPECT_EQ(testing::read_file(root / ".rez/blobs" / hash.substr(0, 2) / hash), bytes);
  // A blob whose bytes are not its name is refused and nothing is imported.
  testing::TempDir src;
  // The layout and the id are in order, so that the import gets as far as the blob, the one thing
  // wrong here.
  testing::write_file(src / "p/rez.json", R"({"format":2,"id":"p"})");
  testing::write_file(src / "p/project.json", R"({"meta":{"id":"p"}})");
  // Filed under the real hash but holding other contents, so the digest of what is unpacked cannot
  // match the name.
  testing::write_file(src / ("p/.rez-blobs/" + hash.substr(0, 2) + "/" + hash), "other bytes");
  const std::string bad = (out / "bad.zip").string();
  ASSERT_EQ(testing::run_shell("cd '" + src.path().string() + "' && zip -q -r '" + bad + "' p").code, 0);
  EXPECT_EQ(error_of_zip(svc.call("POST", "/api/projects/import-zip", R"({"from":")" + bad + R"("})")),
            "400 the blob '" + hash + "' is not the bytes its name says");
  EXPECT_FALSE(fs::exists(root / "p"));
}

}  // namespace
}  // namespace rez
