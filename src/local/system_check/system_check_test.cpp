// Volume roots from a mount table written by the test, and from the real one.
#include "local/system_check/system_check.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

using namespace rez;
namespace fs = std::filesystem;

TEST(VolumeRoot, LongestMountPointOfWholeComponents) {
  // The table covers an escaped space, a mount point with a trailing slash and a line with too few
  // fields, which is skipped.
  rez::testing::TempDir d;
  rez::testing::write_file(d / "proc/self/mountinfo",
                           "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                           "30 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
                           "31 30 8:3 / /home/me/big\\040disk rw - ext4 /dev/sdb1 rw\n"
                           "32 22 8:4 / /data/ rw - xfs /dev/sdc1 rw\n"
                           "broken line\n");
  struct Case {
    const char* path;
    const char* root;
  } cases[] = {
      {"/", "/"},
      {"/usr/lib", "/"},
      {"/home", "/home"},
      {"/home/me/x", "/home"},
      {"/homework", "/"},
      {"/home/me/big disk/projects", "/home/me/big disk"},
      {"/home/me/big diskette", "/home"},
      {"/data", "/data"},
      {"/data/../home/a", "/home"},
  };
  // /homework and "big diskette" share leading text with a mount point but not a whole component,
  // so they fall back to / and /home. /data/../home/a must be normalised before matching, or /data
  // would win.
  for (const auto& c : cases) {
    auto r = system_check::volume_root(c.path, d / "proc");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, fs::path(c.root)) << c.path;
  }
  // A table that cannot be opened and one without lines both give no root, even for "/", which is
  // never assumed.
  EXPECT_FALSE(system_check::volume_root("/", d / "nowhere"));
  rez::testing::write_file(d / "empty/self/mountinfo", "");
  EXPECT_FALSE(system_check::volume_root("/x", d / "empty"));
}

TEST(VolumeRoot, FollowsALinkToTheVolumeItPointsAt) {
  rez::testing::TempDir d;
  fs::create_directories(d / "real");
  fs::create_symlink(d / "real", d / "link");
  // The temporary folder may itself sit behind a link, so the table must list the resolved path
  // that volume_root compares against.
  const std::string real = fs::canonical(d / "real").string();
  rez::testing::write_file(d / "proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 22 8:2 / " + real +
                                                          " rw - ext4 /dev/sda2 rw\n");
  // link/sub does not exist: only the existing part is resolved, and sub is appended to it.
  EXPECT_EQ(system_check::volume_root(d / "link/sub", d / "proc"), fs::path(real));
}

TEST(VolumeRoot, TheRealMountTable) {
  EXPECT_EQ(system_check::volume_root("/"), fs::path("/"));
  auto here = system_check::volume_root(fs::temp_directory_path());
  ASSERT_TRUE(here);
  EXPECT_TRUE(here->is_absolute());
}
