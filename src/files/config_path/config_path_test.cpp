#include "files/config_path/config_path.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(ConfigPath, BringsAnOlderCopyOnceAndKeepsTheCurrentOne) {
  testing::TempDir w;
  const auto now = w / "xdg/rez-zevireru", old = w / "home/.config/rez-zevireru";
  // Only the older copy: it is moved into the configuration folder.
  testing::write_file(old / "a.json", "old");
  EXPECT_EQ(config::json_file_path_in("a.json", now, old), now / "a.json");
  EXPECT_EQ(testing::read_file(now / "a.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(old / "a.json"));
  // Both: the current one is used and the older one left alone.
  testing::write_file(old / "b.json", "old");
  testing::write_file(now / "b.json", "new");
  EXPECT_EQ(config::json_file_path_in("b.json", now, old), now / "b.json");
  EXPECT_EQ(testing::read_file(now / "b.json"), "new");
  EXPECT_EQ(testing::read_file(old / "b.json"), "old");
  // Neither: nothing is created.
  EXPECT_EQ(config::json_file_path_in("c.json", now, old), now / "c.json");
  EXPECT_FALSE(std::filesystem::exists(now / "c.json"));
}

}  // namespace
}  // namespace rez
