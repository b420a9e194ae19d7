// Adoption of real project folders, with the built rez-merge as driver.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/testing.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::sync::repo {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const SyncIdentity kAnn{"aaaaaaaa", "Ann", ""};

fs::path driver() { return testing::bin_dir() / "rez-merge"; }

TEST(Adopt, NewFolderThenAgain) {
  testing::TempDir t;
  write_file(t / "rez.json", "{\"id\":\"p\"}\n");
  write_file(t / "tasks/t1.md", "---\nid: t1\n---\n");
  auto a = adopt(t.path(), "p", kAnn, driver());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->initialised);
  EXPECT_EQ(a->config_written, 19u);
  ASSERT_TRUE(a->head);
  EXPECT_FALSE(a->skipped);
  const git::GitCall call(t.path());
  EXPECT_EQ(*git::exec_text(call, {"log", "--format=%s|%an"}), "sync: first commit (4 files)|Ann (aaaaaaaa)");
  EXPECT_EQ(*git::exec_text(call, {"config", "merge.rez-record.driver"}),
            "'" + driver().string() + "' record --device aaaaaaaa %O %A %B %P");
  EXPECT_EQ(*git::exec_text(call, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_TRUE(is_data_repo(t.path()));

  auto again = adopt(t.path(), "p", kAnn, driver());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config_written, 0u);
  EXPECT_FALSE(again->head);
  EXPECT_FALSE(again->initialised);
  ASSERT_TRUE(git::exec_checked(call, {"config", "--local", "user.name", "Someone"}));
  EXPECT_EQ(adopt(t.path(), "p", kAnn, driver())->config_written, 1u);
  EXPECT_EQ(git::exec_text(call, {"rev-list", "--count", "HEAD"}).value_or(""), "1");
}

TEST(Adopt, SkipsAndTakesOver) {
  testing::TempDir t;
  // No rez.json.
  EXPECT_EQ(adopt(t.path(), "p", kAnn, driver())->skipped, AdoptSkip::NotV2);
  // A .git file.
  write_file(t / "w/rez.json", "{}");
  write_file(t / "w/.git", "gitdir: x");
  EXPECT_EQ(adopt(t / "w", "w", kAnn, driver())->skipped, AdoptSkip::GitFile);
  // A foreign repository with history is left alone.
  write_file(t / "f/rez.json", "{}");
  git::GitCall f(t / "f");
  ASSERT_TRUE(git::exec_checked(f, {"init", "-q"}));
  ASSERT_TRUE(git::exec_checked(f, {"add", "-A"}));
  ASSERT_TRUE(git::exec_checked(f, {"-c", "user.name=x", "-c", "user.email=x@y", "commit", "-qm", "mine"}));
  EXPECT_EQ(adopt(t / "f", "f", kAnn, driver())->skipped, AdoptSkip::ForeignRepo);
  EXPECT_FALSE(fs::exists(t / "f/.gitattributes"));
  // A clone of a data repository made elsewhere is taken over, branch kept.
  write_file(t / "c/rez.json", "{}");
  ASSERT_TRUE(adopt(t / "c", "c", kAnn, driver()));
  ASSERT_TRUE(git::exec_checked(git::GitCall(t.path()), {"clone", "-q", (t / "c").string(), "c2"}));
  auto taken = adopt(t / "c2", "c", SyncIdentity{"bbbbbbbb", "Bo", ""}, driver());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->skipped);
  EXPECT_FALSE(taken->head);
  EXPECT_EQ(*git::exec_text(git::GitCall(t / "c2"), {"config", "rez.device"}), "bbbbbbbb");
  // An empty repository on another branch is taken over and moved to main.
  write_file(t / "e/rez.json", "{}");
  git::GitCall e(t / "e");
  ASSERT_TRUE(git::exec_checked(e, {"init", "-q", "--initial-branch=dev"}));
  auto empty = adopt(t / "e", "e", kAnn, driver());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->head);
  EXPECT_EQ(*git::exec_text(e, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST(Adopt, RefusesADeviceIdThatCouldBreakTheDriverCommand) {
  testing::TempDir t;
  write_file(t / "rez.json", "{}");
  for (const char* bad : {"AAAAAAAA", "aaaa", "aaaaaaa;", "$(rm -r)"}) {
    auto r = adopt(t.path(), "p", SyncIdentity{bad, "Ann", ""}, driver());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().command, "adopt");
    EXPECT_FALSE(fs::exists(t / ".git")) << bad;
  }
}

TEST(Adopt, DriverCommandAndSearch) {
  testing::TempDir t;
  write_file(t / "rez.json", "{}");
  EXPECT_EQ(shell_quote("/a b/it's\\x"), "'/a b/it'\\''s\\x'");
  EXPECT_EQ(driver_command("/t/it's/rez-merge", "json", "3f9a0c7e"),
            "'/t/it'\\''s/rez-merge' json --device 3f9a0c7e %O %A %B %P");
  // The test program sits in build/tests: nothing beside it or above it.
  ::setenv("REZ_MERGE_DRIVER", t.path().c_str(), 1);  // a folder: ignored
  EXPECT_FALSE(find_merge_driver());
  ::setenv("REZ_MERGE_DRIVER", driver().c_str(), 1);
  EXPECT_EQ(find_merge_driver(), driver());
  ::unsetenv("REZ_MERGE_DRIVER");
  const auto results = adopt_all(t.path(), {}, kAnn, driver(), 4);
  EXPECT_TRUE(results.empty());
}

TEST(Adopt, ManyInInputOrder) {
  testing::TempDir t;
  const std::vector<std::string> ids = {"b", "a", "none", "c"};
  for (const auto& id : {"a", "b", "c"}) write_file(t / id / "rez.json", "{}");
  const auto results = adopt_all(t.path(), ids, kAnn, driver(), 4);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(results[i].first, ids[i]);
    ASSERT_TRUE(results[i].second);
  }
  EXPECT_EQ(results[2].second->skipped, AdoptSkip::NotV2);
  EXPECT_TRUE(results[3].second->head);
}

}  // namespace
}  // namespace rez::sync::repo
