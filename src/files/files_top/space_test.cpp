// The Files panel's places and path guard over a real folder: spaces
// parsed, drives read from a mount table, and relative paths kept inside
// their folder whatever links they go through.
#include "files/files_top/space.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::files_top {
namespace {

namespace fs = std::filesystem;

std::string told(const Result<fs::path, Refused>& r) {
  if (r) return "ok " + r->string();
  return std::to_string(r.error().status) + " " + r.error().message;
}

TEST(FilesTopSpace, RelativePathsStayInside) {
  testing::TempDir t;
  const fs::path base = fs::canonical(t.path());
  const fs::path f = base / "F";
  fs::create_directories(f / "a/b");
  fs::create_directories(f / "r/.git");
  fs::create_directories(base / "out");
  testing::write_file(f / "a/b/n.txt", "n");
  testing::write_file(base / "out/hostname", "h");
  fs::create_directory_symlink(base / "out", f / "out");     // leads out
  fs::create_directory_symlink(f / "a", f / "near");         // stays inside
  fs::create_symlink(base / "out/hostname", f / "file-out");  // a file link out
  fs::create_directory_symlink(base / "nowhere", f / "dangling");
  const std::string outside = "400 that path must be relative to the folder it is asked in and stay inside it";
  struct Case {
    std::string rel;
    bool must_exist;
    std::string want;
  } cases[] = {
      {"", true, "ok " + f.string()},
      {"a/b", true, "ok " + (f / "a/b").string()},
      {"a\\b", false, "ok " + (f / "a\\b").string()},
      {"near/b/n.txt", true, "ok " + (f / "near/b/n.txt").string()},
      {"a/new.txt", false, "ok " + (f / "a/new.txt").string()},
      {"a/gone/deeper.txt", false, "ok " + (f / "a/gone/deeper.txt").string()},
      {"../x", false, outside},
      {"a/../../x", false, outside},
      {"/etc", false, outside},
      {"\\x", false, outside},
      {"out/hostname", true, outside},
      {"out", true, outside},
      {"out/new.txt", false, outside},
      {"file-out", true, outside},
      {"r/.git/config", false, "403 '.git' is not part of what this panel shows"},
      {"x/.git", false, "403 '.git' is not part of what this panel shows"},
      {"missing", true, "404 'missing' does not exist"},
      {"missing", false, "ok " + (f / "missing").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(told(resolve_rel(f, c.rel, c.must_exist)), c.want) << c.rel;
}

TEST(FilesTopSpace, SpacesAndDrives) {
  testing::TempDir t;
  const fs::path base = fs::canonical(t.path());
  // A mount table with two drives under /mnt-like places is looked up only
  // under /media, /mnt and /run/media: the test's own paths are not there,
  // so the parsing is checked on the table and the lookup on a real folder.
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /media/me/USB\\040Stick rw - vfat /dev/sdb1 rw\n"
      "41 22 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
      "42 22 0:50 / /proc rw - proc proc rw\n";
  const auto drives = drives_of_mountinfo(table);
  for (const auto& d : drives) EXPECT_TRUE(d.path.starts_with("/media/") || d.path.starts_with("/mnt/")) << d.path;

  struct Case {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, "top"}, {"", "top"}, {"top", "top"}, {"files", "files"}, {"home", "home"}, {"disk", "disk"},
      {"Home", "400 unknown space 'Home'; use 'files', 'home', 'disk', 'drive:<path>' or leave it out"},
      {"Top", "400 unknown space 'Top'; use 'files', 'home', 'disk', 'drive:<path>' or leave it out"},
      {"drive:" + base.string(), "400 '" + base.string() + "' is not an attached drive (GET /api/fs/places lists them)"},
  };
  const char* names[] = {"top", "files", "home", "disk", "drive"};
  for (const auto& c : cases) {
    auto got = parse_space(c.text);
    EXPECT_EQ(got ? names[static_cast<int>(got->kind)] : std::to_string(got.error().status) + " " + got.error().message,
              c.want);
  }
  EXPECT_FALSE(read_only_refusal(FileSpace{FileSpace::Kind::Home, {}}));
  auto ro = read_only_refusal(FileSpace{FileSpace::Kind::Disk, {}});
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->status, 403);
  EXPECT_EQ(ro->message,
            "the whole disk and attached drives are read-only here; change files there in the file manager, or under "
            "the home folder");
  EXPECT_EQ(space_base(FileSpace{FileSpace::Kind::Disk, {}}, base).value_or("?"), fs::path("/"));
  // The places document reads the drives through the seam: an empty table
  // lists none.
  testing::write_file(base / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  set_mountinfo_for_tests(base / "mountinfo");
  testing::ScopedEnv home{"HOME", base.string()};
  EXPECT_EQ(json::write(places()), R"({"home":{"path":")" + base.string() +
                                       R"(","space":"home"},"disk":{"path":"/","space":"disk"},"drives":[]})");
  set_mountinfo_for_tests({});
}

}  // namespace
}  // namespace rez::files_top
