#include "control/machine_token/machine_token.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace rez::machine_token {
namespace {

TEST(MachineToken, EnvironmentBeforeTheSecretsFile) {
  auto file = secrets_file();
  testing::write_file(file, R"({"OTHER":"x","MACHINE_TOKEN":"file-token"})");
  reload();
  EXPECT_TRUE(matches("file-token"));
  EXPECT_FALSE(matches("file-toke"));
  EXPECT_FALSE(matches("file-tokem"));
  EXPECT_FALSE(matches(""));
  setenv("MACHINE_TOKEN", "env-token", 1);
  EXPECT_TRUE(matches("env-token"));
  EXPECT_FALSE(matches("file-token"));
  setenv("MACHINE_TOKEN", " \t", 1);  // blank counts as absent
  EXPECT_TRUE(matches("file-token"));
  unsetenv("MACHINE_TOKEN");
  testing::write_file(file, R"({"MACHINE_TOKEN":"  "})");
  reload();
  EXPECT_FALSE(current());
  std::filesystem::remove(file);
  reload();
  EXPECT_FALSE(current());
}

TEST(MachineToken, EnsureMakesAnOwnerOnlyEntryAndKeepsTheRest) {
  testing::TempDir dir;
  auto file = dir / "cfg/secrets.json";
  testing::write_file(file, R"({"R2_BUCKET":"b"})");
  auto made = ensure(file);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_FALSE(made->store_error);
  EXPECT_EQ(made->token.size(), 64u);
  EXPECT_EQ(lookup("MACHINE_TOKEN", file), made->token);
  EXPECT_EQ(lookup("R2_BUCKET", file), "b");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = ensure(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, made->token);

  // A file that is not an object is not overwritten; the token still serves.
  auto broken = dir / "other/secrets.json";
  testing::write_file(broken, "[1,2]");
  auto b = ensure(broken);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->store_error);
  EXPECT_EQ(testing::read_file(broken), "[1,2]");
}

}  // namespace
}  // namespace rez::machine_token
