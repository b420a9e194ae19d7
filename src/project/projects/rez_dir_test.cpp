// The side-call working folder of a project, on a real projects root.
#include "project/projects/rez_dir.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

TEST(RezDirOf, MakesTheFolderAndTheEmptyMcpConfig) {
  rez::testing::TempDir t;
  auto made = rez::projects::rez_dir_of(t.path(), "web");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->first, t / "web/.rez/ask");
  EXPECT_TRUE(made->first.is_absolute());
  EXPECT_EQ(rez::testing::read_file(made->second), "{\n  \"mcpServers\": {}\n}\n");
  // 2 bytes for the opening brace line, 19 for the mcpServers line and 2 for the closing one.
  EXPECT_EQ(rez::testing::read_file(made->second).size(), 23u);
  // A configuration that names a server is put in place, so the second call must overwrite it.
  rez::testing::write_file(made->second, "{\"mcpServers\":{\"x\":{}}}");
  ASSERT_TRUE(rez::projects::rez_dir_of(t.path(), "web").has_value());
  EXPECT_EQ(rez::testing::read_file(made->second).size(), 23u);  // an earlier file is replaced
  EXPECT_FALSE(rez::projects::rez_dir_of(t.path(), "../x").has_value());
  // The root is a regular file, so no folder can be made beneath it and the error comes from the
  // create step.
  rez::testing::write_file(t / "file/x", "");
  auto blocked = rez::projects::rez_dir_of(t / "file/x", "web");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message.starts_with("create ")) << blocked.error().message;
}

}  // namespace
