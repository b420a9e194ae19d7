// An export's archive read back entry by entry: the least project, pointer
// files and their blobs, where the zip may go and under what name.
#include <zip.h>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/project_zip/project_zip.hpp"

namespace rez::project_zip {
namespace {

namespace fs = std::filesystem;

// One archive read back: names in the archive's order, bodies by name. Of two entries with one
// name, the first body is kept.
struct Read {
  std::vector<std::string> names;
  std::map<std::string, std::string> bodies;
};
// A zip that cannot be opened gives an empty result, which the comparisons in the tests then show.
Read read_zip(const fs::path& p) {
  Read out;
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    out.names.push_back(name);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string body;
    char buf[4096];
    // Ends at 0, the end of the entry, and at a negative result too, so a failed read shows as a
    // shortened body.
    for (zip_int64_t n; f && (n = zip_fread(f, buf, sizeof buf)) > 0;) body.append(buf, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
    out.bodies.emplace(name, std::move(body));
  }
  zip_discard(za);
  return out;
}

// The two documents an import demands, with the id in both; the tests build on this.
void least_project(const fs::path& root, const std::string& id) {
  testing::write_file(root / id / "rez.json", R"({"format":2,"id":")" + id + "\"}");
  testing::write_file(root / id / "project.json", R"({"meta":{"id":")" + id + "\"}}");
}

TEST(ProjectZipExport, TheLeastProjectIsThreeEntries) {
  testing::TempDir root, out;
  least_project(root.path(), "p");
  // Not a zip name: the part file is named after the zip all the same.
  const fs::path to = out / "backups/p.bak";
  // The backups folder does not exist yet; the export creates it.
  auto r = export_zip(root.path(), "p", to.string());
  ASSERT_TRUE(r) << r.error().message;
  // The manifest is not counted, so this is 2 though the archive holds three entries.
  EXPECT_EQ(r->files, 2u);
  EXPECT_EQ(r->blobs, 0u);
  EXPECT_TRUE(fs::exists(to));
  EXPECT_FALSE(fs::exists(out / "backups/p.zip.part"));
  const Read z = read_zip(to);
  // The files come sorted, project.json before rez.json, and the manifest is added last.
  EXPECT_EQ(z.names, (std::vector<std::string>{"p/project.json", "p/rez.json", "p/.rez-export.json"}));
  auto manifest = json::parse(z.bodies.at("p/.rez-export.json"));
  ASSERT_TRUE(manifest) << z.bodies.at("p/.rez-export.json");
  EXPECT_EQ(json::write(*manifest->find("blobsNotOnThisMachine")), "[]");
  EXPECT_EQ(z.bodies.at("p/rez.json"), R"({"format":2,"id":"p"})");
}

TEST(ProjectZipExport, PointerFilesAndTheirBlobs) {
  testing::TempDir root, out;
  least_project(root.path(), "p");
  // `upper` has the right length and fails only by the case of its last digit.
  const std::string lower(64, 'a'), missing(64, 'b'), upper = std::string(63, 'c') + "C";
  // The export finds a blob by name and does not compare its bytes with the hash, so a made-up
  // hash serves here.
  testing::write_file(root / ".rez/blobs/aa" / lower, "bytes");
  auto pointer = [](const std::string& sha) {
    return R"({"rezBlob":1,"sha256":")" + sha + R"(","size":5,"mime":"text/plain","name":"x"})";
  };
  testing::write_file(root / "p/blobs/one.ptr.json", pointer(lower));
  testing::write_file(root / "p/blobs/two.ptr.json", pointer(lower));
  testing::write_file(root / "p/blobs/gone.ptr.json", pointer(missing));
  testing::write_file(root / "p/blobs/upper.ptr.json", pointer(upper));
  const fs::path to = out / "p.zip";
  auto r = export_zip(root.path(), "p", to.string());
  ASSERT_TRUE(r) << r.error().message;
  // Four pointer files and the two documents; one blob for the two that
  // share a hash; none for the uppercase hash, which names no blob.
  EXPECT_EQ(r->files, 6u);
  EXPECT_EQ(r->blobs, 1u);
  const Read z = read_zip(to);
  EXPECT_EQ(z.bodies.count("p/.rez-blobs/aa/" + lower), 1u);
  EXPECT_EQ(z.bodies.count("p/blobs/upper.ptr.json"), 1u);
  auto manifest = json::parse(z.bodies.at("p/.rez-export.json"));
  ASSERT_TRUE(manifest);
  // A missing blob does not fail the export but is reported by its hash. The uppercase one is
  // absent here too, since it was never looked up.
  EXPECT_EQ(json::write(*manifest->find("blobsNotOnThisMachine")), "[\"" + missing + "\"]");
}

TEST(ProjectZipExport, WhereTheZipMayGo) {
  testing::TempDir root, out;
  least_project(root.path(), "p");
  testing::write_file(out / "there.zip", "mine");
  // A folder that leads into the project by a link is inside it all the same.
  fs::create_directory_symlink(root / "p", out / "into");
  const std::string layout =
      "is not a layout v2 project of this folder (upgrade it first: `rez store upgrade`); the single-file export is "
      "`rez_export_project`";
  // P fails as an id and nope names no project. The two paths into the project reach the same
  // check, but the one through `into` is found inside only after the link is resolved.
  struct Case {
    std::string id, to, want;
  } cases[] = {
      {"p", (out / "there.zip").string(), (out / "there.zip").string() + " already exists; choose another file"},
      {"p", (root / "p/docs/x.zip").string(), "the zip cannot be written inside the project it holds"},
      {"p", (out / "into/docs/x.zip").string(), "the zip cannot be written inside the project it holds"},
      {"P", (out / "u.zip").string(), "'P' " + layout},
      {"nope", (out / "n.zip").string(), "'nope' " + layout},
  };
  for (const auto& c : cases) {
    auto r = export_zip(root.path(), c.id, c.to);
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().message, c.want);
  }
  // A refusal leaves nothing behind: the zip that was there keeps its bytes, and docs was not
  // created, since the check comes before the parent folders are made.
  EXPECT_EQ(testing::read_file(out / "there.zip"), "mine");
  EXPECT_FALSE(fs::exists(root / "p/docs"));
}

}  // namespace
}  // namespace rez::project_zip
