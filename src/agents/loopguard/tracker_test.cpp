/*
 * Checks a fresh tracker against real folders: the search for the repository from a nested folder,
 * the fallback without one, and the starting values.
 */
#include "agents/loopguard/tracker.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(LoopGuard, TrackerFindsTheRepositoryRoot) {
  testing::TempDir t;
  testing::write_file(t / "repo/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(t / "repo/a/b/c");
  // A folder with no .git above it, as long as the temporary folder is not itself inside a
  // repository.
  std::filesystem::create_directories(t / "loose/x");
  auto in = loopguard::new_tracker("sess-1", t / "repo/a/b/c", 3, 1'700'000'000'123);
  EXPECT_EQ(in.repo, t / "repo");
  EXPECT_EQ(in.cwd, t / "repo/a/b/c");
  EXPECT_EQ(in.key, "sess-1");
  EXPECT_EQ(in.n, 3);
  EXPECT_EQ(in.started_ms, 1'700'000'000'123u);
  EXPECT_EQ(in.updated_ms, in.started_ms);
  // The counters are unsigned, so a zero sum means each is zero.
  EXPECT_EQ(in.calls + in.edits + in.failures, 0u);
  EXPECT_TRUE(in.recent.empty() && in.file_edits.empty());
  EXPECT_EQ(loopguard::new_tracker("s", t / "loose/x", 1, 0).repo, t / "loose/x");
  // A .git file (a worktree's) counts too.
  testing::write_file(t / "wt/.git", "gitdir: /elsewhere\n");
  std::filesystem::create_directories(t / "wt/src");
  EXPECT_EQ(loopguard::new_tracker("s", t / "wt/src", 1, 0).repo, t / "wt");
}

}  // namespace
}  // namespace rez
