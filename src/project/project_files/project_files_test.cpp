// A generated file written whole into a project folder.
#include "project/project_files/project_files.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::project_files {
namespace {

TEST(ProjectFiles, WritesWholeAndNamesTheRelativePath) {
  testing::TempDir dir;
  ASSERT_TRUE(write_atomic(dir.path(), ".rez/pipeline.yaml", "a: 1\n"));
  EXPECT_EQ(testing::read_file(dir / ".rez/pipeline.yaml"), "a: 1\n");
  ASSERT_TRUE(write_atomic(dir.path(), ".rez/pipeline.yaml", "a: 2\n"));
  EXPECT_EQ(testing::read_file(dir / ".rez/pipeline.yaml"), "a: 2\n");
  std::filesystem::create_directories(dir / "taken/pipeline.yaml");  // a folder where the file goes
  auto bad = write_atomic(dir.path(), "taken/pipeline.yaml", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("taken/pipeline.yaml: ", 0), 0u) << bad.error().message;
}

}  // namespace
}  // namespace rez::project_files
