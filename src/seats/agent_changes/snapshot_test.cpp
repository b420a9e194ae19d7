// The working-tree snapshot over real git repositories in temporary folders.
#include "seats/agent_changes/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace rez;
namespace rt = rez::testing;
using namespace rez::agent_changes;

namespace {

// The identity goes in with -c, so commits work on a machine where git has no user configured.
void git_snapshot(const fs::path& repo, const std::string& args) {
  const std::string cmd = "git -C '" + repo.string() + "' -c user.email=a@b -c user.name=a " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
}

}  // namespace

TEST(AgentChanges, SnapshotKindsAndFolderRelativePaths) {
  forget_backoff();
  rt::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  git_snapshot(repo, "init -q");
  // Each file holds its own name, so no two contents are equal and the rename below can pair only
  // with old.txt.
  for (auto f : {"keep.txt", "edit.txt", "gone.txt", "old.txt", "sub/deep/in.txt"}) rt::write_file(repo / f, f);
  git_snapshot(repo, "add -A");
  git_snapshot(repo, "commit -q -m one");
  rt::write_file(repo / "edit.txt", "changed");
  fs::remove(repo / "gone.txt");
  // Stages both sides of the move, which lets git report one renamed entry instead of a deletion
  // and an untracked file.
  git_snapshot(repo, "mv old.txt new.txt");
  rt::write_file(repo / "staged.txt", "s");
  git_snapshot(repo, "add staged.txt");
  rt::write_file(repo / "sub/deep/in.txt", "changed");
  rt::write_file(repo / "sub/fresh.txt", "u");
  auto all = snapshot(repo);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Snapshot{{"edit.txt", 'M'}, {"gone.txt", 'D'}, {"new.txt", 'R'}, {"staged.txt", 'A'},
                            {"sub/deep/in.txt", 'M'}, {"sub/fresh.txt", '?'}}));
  // The same tree from a subfolder: changes above it are absent, and the paths lose their "sub/".
  auto sub = snapshot(repo / "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, (Snapshot{{"deep/in.txt", 'M'}, {"fresh.txt", '?'}}));

  EXPECT_EQ(changes_of_folder(std::nullopt).error(), "the session names no folder");
  // Relies on the temporary folder not lying inside some other git repository.
  fs::create_directories(d / "plain");
  EXPECT_EQ(changes_of_folder((d / "plain").string()).error(),
            "the working tree could not be read (not a git repository, or too big)");
  EXPECT_EQ(changes_of_folder(repo.string())->size(), 6u);
}

TEST(AgentChanges, TooBigATreeIsLeftAloneForAWhile) {
  forget_backoff();
  rt::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  git_snapshot(repo, "init -q");
  // The bound is inclusive, f0 to f300, which is one file over the limit.
  for (int i = 0; i <= static_cast<int>(kMaxChanged); ++i) rt::write_file(repo / ("f" + std::to_string(i)), "x");
  EXPECT_FALSE(snapshot(repo));  // 301 changed entries
  fs::remove_all(repo / "f0");
  // Starts at 2, so f1 alone is left for the last check.
  for (int i = 2; i <= static_cast<int>(kMaxChanged); ++i) fs::remove(repo / ("f" + std::to_string(i)));
  EXPECT_FALSE(snapshot(repo));  // on back-off, though small now
  forget_backoff();
  auto s = snapshot(repo);
  // The same small tree is now read, which shows that the refusal above came from the back-off and
  // not from the tree.
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Snapshot{{"f1", '?'}}));
}
