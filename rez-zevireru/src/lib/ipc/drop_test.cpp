// Files dropped on a terminal: stored under the drops folder in a
// sub-folder of their own, with names that cannot climb out, within the
// size limit, and never through a link planted in the folder's place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "lib/ipc/commands.hpp"
#include "lib/ipc/drop.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::ScopedEnv;
using namespace rez::ipc;

std::expected<json::Value, std::string> drop(std::string bytes, std::optional<std::string> name = std::nullopt) {
  Request r;
  r.raw = true;
  r.args = json::Value(json::Object{});
  r.body = std::move(bytes);
  if (name) r.headers.emplace_back("X-File-Name", *name);
  return dispatch("pty_drop_file", r);
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void set_age(const fs::path& p, std::chrono::hours age) {
  const auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(p, when);
}

class Drop : public ::testing::Test {
 protected:
  rez::testing::TempDir run;
  ScopedEnv xdg{"XDG_RUNTIME_DIR", run.path().string()};
  fs::path folder() const { return run.path() / "rez-term-drops"; }
};

TEST_F(Drop, StoresTheBytesInAFolderOfItsOwnUnderAPrivateDropsFolder) {
  auto out = drop("hello");
  ASSERT_TRUE(out) << out.error();
  const std::string path = out->as_string();
  EXPECT_TRUE(rez::testing::matches(path, rez::testing::quote(folder().string()) + R"(/\d{13}-\d+/dropped-file)")) << path;
  EXPECT_EQ(rez::testing::read_file(path), "hello");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(fs::path(path).parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // An empty body is an empty file; drops at once never share a folder.
  auto empty = drop("");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(fs::file_size(empty->as_string()), 0u);
  std::vector<std::string> paths(16);
  {
    std::vector<std::jthread> threads;
    for (auto& p : paths) threads.emplace_back([&p] { p = drop("x", "same.txt")->as_string(); });
  }
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
}

TEST_F(Drop, NamesComeFromTheHeaderAndCannotClimbOut) {
  const std::string long_name = std::string(193, 'n') + ".tar.gz";
  struct Case {
    std::optional<std::string> header;
    std::string stored;
  } cases[] = {
      {std::nullopt, "dropped-file"},
      {"caf\xc3\xa9.txt", "dropped-file"},  // not percent-encoded: a byte outside ASCII
      {"%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82.txt", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt"},
      {"../../x", "x"},
      {"..%2F..%2Fetc%5Cpasswd", "passwd"},
      {"...x", "x"},
      {"..", "dropped-file"},
      {"a%01b%7F%C2%85c", "abc"},  // control characters, C1 included
      {"%20%20spaced%09name.txt%20", "spacedname.txt"},
      {"100%25 sure%zz%4", "100% sure%zz%4"},
      {"bad%FF.bin", "bad\xef\xbf\xbd.bin"},
      {long_name, std::string(117, 'n') + ".gz"},
      {std::string(130, 'z'), std::string(120, 'z')},
      {std::string(120, 'q') + "." + std::string(20, 'e'), std::string(107, 'q') + "." + std::string(12, 'e')},
  };
  for (const auto& c : cases) {
    auto out = drop("b", c.header);
    ASSERT_TRUE(out) << out.error();
    const fs::path p = out->as_string();
    EXPECT_EQ(p.filename().string(), c.stored) << c.header.value_or("(none)");
    EXPECT_EQ(p.parent_path().parent_path(), folder());
  }
}

TEST_F(Drop, RefusesWhatItMayNotStore) {
  // A body of 64 MiB is stored whole; one byte more is refused.
  std::string big(drop::kMaxBytes, 'a');
  auto stored = drop(big, "big.bin");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(fs::file_size(stored->as_string()), drop::kMaxBytes);
  big.push_back('b');
  EXPECT_EQ(drop(big).error(), "64 MB is more than a drop may carry (64 MB)");

  Request as_json;
  as_json.args = *json::parse(R"({"bytes":"aGk="})");
  EXPECT_EQ(dispatch("pty_drop_file", as_json).error(), "expected the file's bytes as the request body");
}

TEST_F(Drop, ADayOldEntryGoesWithTheNextDropAndYoungerOnesStay) {
  fs::create_directories(folder() / "old" / "inner");
  rez::testing::write_file(folder() / "old" / "inner" / "f", "x");
  fs::create_directories(folder() / "young");
  rez::testing::write_file(folder() / "stale-file", "x");
  set_age(folder() / "old", std::chrono::hours(25));
  set_age(folder() / "stale-file", std::chrono::hours(25));
  set_age(folder() / "young", std::chrono::hours(23));
  fs::create_directories(folder() / "future");
  fs::last_write_time(folder() / "future", fs::file_time_type::clock::now() + std::chrono::hours(48));
  ASSERT_TRUE(drop("x"));
  EXPECT_FALSE(fs::exists(folder() / "old"));
  EXPECT_FALSE(fs::exists(folder() / "stale-file"));
  EXPECT_TRUE(fs::exists(folder() / "young"));
  EXPECT_TRUE(fs::exists(folder() / "future"));
}

TEST_F(Drop, ALinkPlantedAsTheDropsFolderIsRefusedAndNothingIsWrittenThroughIt) {
  rez::testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), folder());
  auto out = drop("secret", "f.txt");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("create " + folder().string() + ": ")) << out.error();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A file in its place is refused too; a folder of ours that others could
  // read is closed to them.
  fs::remove(folder());
  rez::testing::write_file(folder(), "x");
  EXPECT_TRUE(drop("y").error().starts_with("create " + folder().string() + ": "));
  fs::remove(folder());
  fs::create_directory(folder());
  ::chmod(folder().c_str(), 0777);
  ASSERT_TRUE(drop("z"));
  EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST(DropFolder, FollowsTheRuntimeFolderElseTheTemporaryFolderAndTheUser) {
  rez::testing::TempDir tmp;
  using O = std::optional<std::string>;
  const std::string run = tmp.path().string();
  struct Case {
    O runtime, username, user;
    fs::path want;
  } cases[] = {
      {O{run}, O{"w"}, O{"u"}, tmp.path() / "rez-term-drops"},
      {O{"relative/run"}, O{"w"}, O{"u"}, tmp.path() / "rez-term-drops-w"},
      {O{run + "/missing"}, O{}, O{"u"}, tmp.path() / "rez-term-drops-u"},
      {O{}, O{""}, O{}, tmp.path() / "rez-term-drops-user"},
  };
  ScopedEnv tmpdir("TMPDIR", run);
  for (const auto& c : cases) {
    ScopedEnv a("XDG_RUNTIME_DIR", c.runtime), b("USERNAME", c.username), d("USER", c.user);
    EXPECT_EQ(drop::folder(), c.want);
  }
}

}  // namespace
