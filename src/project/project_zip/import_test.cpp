// An archive import's checks, in their order, over archives written here
// with names no archiver of ours would make: what is refused leaves the
// projects folder as it was, and what is accepted lands whole.
#include <zip.h>

#include <gtest/gtest.h>
#include "base/json/record.hpp"

#include <map>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/project_zip/project_zip.hpp"

namespace rez::project_zip {
namespace {

namespace fs = std::filesystem;

// A zip of the given entries, in order: a name ending in "/" is a folder
// entry, every other one a file holding its body in `bodies`, else `{}`.
void write_zip(const fs::path& to, const std::vector<std::string>& names,
               const std::map<std::string, std::string>& bodies = {}) {
  int err = 0;
  zip_t* za = zip_open(to.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << err;
  static const char kBody[] = "{}";
  for (const auto& n : names) {
    if (n.ends_with("/")) {
      ASSERT_GE(zip_dir_add(za, n.c_str(), ZIP_FL_ENC_UTF_8), 0) << n;
      continue;
    }
    auto b = bodies.find(n);
    zip_source_t* src = b == bodies.end() ? zip_source_buffer(za, kBody, 2, 0)
                                          : zip_source_buffer(za, b->second.data(), b->second.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(za, n.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << n;
  }
  ASSERT_EQ(zip_close(za), 0) << zip_error_strerror(zip_get_error(za));
}

// Nothing in the projects folder but what the test put there.
std::vector<std::string> top_names(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProjectZipImport, ChecksInTheirOrderAndNothingWrittenOnARefusal) {
  testing::TempDir root, out;
  testing::write_file(root / "taken/rez.json", R"({"format":2,"id":"taken"})");
  const std::vector<std::string> whole = {"p/rez.json", "p/project.json"};
  const std::string id_rule = "is not a project id (lowercase letters, digits, - and _, not workspace, session or rez)";
  const std::string no_rez =
      "the zip is not a layout v2 project folder (no rez.json): a layout v1 folder is upgraded where it is (`rez store "
      "upgrade`), not imported";
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> as;
    std::string want;
  } cases[] = {
      {{"p/rez.json", "p/../x"}, std::nullopt, "the entry 'p/../x' leaves the folder it is unpacked into"},
      {{"p/rez.json", "p\\..\\x"}, std::nullopt, "the entry 'p\\..\\x' leaves the folder it is unpacked into"},
      {{"p/a:b"}, std::nullopt, "the entry 'p/a:b' leaves the folder it is unpacked into"},
      {{"/p/rez.json"}, std::nullopt, "the entry '/p/rez.json' leaves the folder it is unpacked into"},
      {{"p/", "p/docs/"}, std::nullopt, "the zip is empty"},
      {{"p/project.json", "p/tasks/x.md"}, std::nullopt, no_rez},
      {{"p/rez.json", "p/docs/x.md"}, std::nullopt, no_rez},
      {{"p/rez.json", "p/docs/rez.json", "p/docs/project.json"}, std::nullopt, no_rez},
      {whole, std::string("Workspace"), "'Workspace' " + id_rule},
      {whole, std::string("rez"), "'rez' " + id_rule},
      {{"Big/rez.json", "Big/project.json"}, std::nullopt, "'Big' " + id_rule},
      {whole, std::string("taken"), "project 'taken' already exists in this folder; import under another id (`as`)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path zip = out / ("c" + std::to_string(n++) + ".zip");
    write_zip(zip, c.names);
    auto r = import_zip(root.path(), zip.string(), c.as);
    ASSERT_FALSE(r) << zip;
    EXPECT_EQ(r.error().message, c.want) << c.names.back();
    // A refused archive leaves the disk untouched: no staging folder either.
    EXPECT_EQ(top_names(root.path()), std::vector<std::string>{"taken"}) << c.want;
  }
}

TEST(ProjectZipImport, UnderItsOwnIdMachineLocalEntriesLeftOut) {
  testing::TempDir root, out;
  const fs::path zip = out / "p.zip";
  const std::vector<std::string> names = {"p/rez.json", "p/project.json", "p/state.json",      "p/kg/x.json",
                                          "p/docs/",    "p/docs/a.md",    "p/.rez-export.json"};
  // A layout it does not know is found once unpacked: the staging folder
  // goes and nothing is left.
  write_zip(zip, names, {{"p/rez.json", R"({"format":1,"id":"p"})"}});
  auto old = import_zip(root.path(), zip.string(), std::nullopt);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "rez.json names a layout this REZ does not know");
  EXPECT_FALSE(fs::exists(root / "p"));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(root / ".rez/staging") || fs::is_empty(root / ".rez/staging", ec));

  write_zip(zip, names, {{"p/rez.json", R"({"format":2,"id":"p"})"}, {"p/project.json", R"({"meta":{"id":"p"}})"}});
  auto r = import_zip(root.path(), zip.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->project, "p");
  EXPECT_EQ(r->renamed_from, std::nullopt);
  EXPECT_EQ(r->left_out, 2u);
  EXPECT_TRUE(fs::exists(root / "p/docs/a.md"));
  EXPECT_FALSE(fs::exists(root / "p/state.json"));
  EXPECT_FALSE(fs::exists(root / "p/kg"));
  // The staging folder went with the one rename.
  EXPECT_TRUE(!fs::exists(root / ".rez/staging") || fs::is_empty(root / ".rez/staging", ec));
}

// The entry count is read from the directory alone: 60,000 pass it (and
// fail the next check), 60,001 do not.
TEST(ProjectZipImport, AtMost60000Entries) {
  testing::TempDir root, out;
  for (int count : {60000, 60001}) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back("p/f" + std::to_string(i));
    const fs::path zip = out / (std::to_string(count) + ".zip");
    write_zip(zip, names);
    auto r = import_zip(root.path(), zip.string(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              count == 60000 ? std::string("the zip is not a layout v2 project folder (no rez.json): a layout v1 "
                                           "folder is upgraded where it is (`rez store upgrade`), not imported")
                             : zip.string() + " holds 60001 files; an import takes at most 60000");
  }
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// The zip reports carry their own names.
TEST(ZipImport, ReportNames) {
  EXPECT_EQ(json::read<ZipImportSummary>("5").error().text(), "invalid type: integer `5`, expected struct ZipImportReport at line 1 column 1");
  EXPECT_EQ(json::read<ZipExportSummary>("5").error().text(), "invalid type: integer `5`, expected struct ZipExportReport at line 1 column 1");
}

}  // namespace
}  // namespace rez::project_zip
