/*
 * Checks which token source wins and that a created token file reads back the same. The token and
 * the environment variable are process-wide, so the first test starts by clearing the one and ends
 * by clearing both.
 */
#include "machine_token/machine_token.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace rez::machine_token {
namespace {

TEST(MachineToken, EnvironmentWinsAndBlankCountsAsAbsent) {
  configure(std::nullopt);
  EXPECT_FALSE(current());
  EXPECT_FALSE(matches(""));
  configure("  ");
  EXPECT_FALSE(current());
  configure("file-token");
  EXPECT_TRUE(matches("file-token"));
  EXPECT_FALSE(matches("file-toke"));
  // Same length with only the last byte different, so the byte comparison itself decides.
  EXPECT_FALSE(matches("file-tokem"));
  setenv("MACHINE_TOKEN", "env-token", 1);
  EXPECT_TRUE(matches("env-token"));
  EXPECT_FALSE(matches("file-token"));
  setenv("MACHINE_TOKEN", " \t", 1);
  EXPECT_TRUE(matches("file-token"));
  unsetenv("MACHINE_TOKEN");
  configure(std::nullopt);
}

TEST(MachineToken, FileIsCreatedOwnerOnlyAndReadBack) {
  testing::TempDir dir;
  auto file = dir / "secrets/machine-token";
  // The "secrets" folder does not exist yet, so this call must create it as well.
  auto first = load_or_create(file);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // This call takes the read path.
  auto again = load_or_create(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

}  // namespace
}  // namespace rez::machine_token
