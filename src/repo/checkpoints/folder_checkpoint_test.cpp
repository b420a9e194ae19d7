// The checkpoint commit in real repositories: nothing staged, a fresh
// machine's repository without an identity, a configured identity kept, a
// merge in progress and a staged file over the size limit.
#include <gtest/gtest.h>
#include "base/env/env.hpp"

#include "base/testing/testing.hpp"
#include "repo/checkpoints/commit.hpp"

namespace rez::guards {
namespace {

using testing::run_shell;

std::string in_repo(const std::filesystem::path& repo, const std::string& cmd) {
  return run_shell("cd '" + repo.string() + "' && " + cmd).out;
}

struct CheckpointRepo {
  testing::TempDir dir;
  CheckpointRepo() {
    run_shell("cd '" + dir.path().string() + "' && git -c init.defaultBranch=main init -q");
    // No identity of its own, as on a fresh machine; the global one is hidden.
    rez::env::set_process("GIT_CONFIG_GLOBAL", "/dev/null");
    rez::env::set_process("GIT_CONFIG_NOSYSTEM", "1");
  }
};

TEST(CheckpointCommit, CommitsAsTheServiceWithoutAnIdentityAndKeepsOne) {
  CheckpointRepo r;
  EXPECT_TRUE(checkpoint_commit(r.dir.path(), "nothing", std::nullopt, 1000).has_value());
  EXPECT_EQ(in_repo(r.dir.path(), "git log --format=%s 2>/dev/null"), "") << "nothing staged: no commit";

  testing::write_file(r.dir / "a.txt", "a\n");
  in_repo(r.dir.path(), "git add -A");
  auto made = checkpoint_commit(r.dir.path(), "library: first", std::nullopt, 1000);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(in_repo(r.dir.path(), "git log --format='%s|%an|%ae'"),
            "library: first|Rez Zevireru|rez-zevireru@localhost\n");

  in_repo(r.dir.path(), "git config user.name Ada && git config user.email ada@example.org");
  testing::write_file(r.dir / "b.txt", "b\n");
  in_repo(r.dir.path(), "git add -A");
  ASSERT_TRUE(checkpoint_commit(r.dir.path(), "second", std::nullopt, 1000).has_value());
  EXPECT_EQ(in_repo(r.dir.path(), "git log -1 --format='%an|%ae'"), "Ada|ada@example.org\n");
}

TEST(CheckpointCommit, RefusesDuringAMergeAndOverTheSizeLimit) {
  CheckpointRepo r;
  testing::write_file(r.dir / "big.bin", std::string(2000, 'x'));
  in_repo(r.dir.path(), "git add -A");
  auto big = checkpoint_commit(r.dir.path(), "big", std::nullopt, 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "no checkpoint: big.bin is larger than 1000 bytes");

  testing::write_file(r.dir / ".git/MERGE_HEAD", "0000000000000000000000000000000000000000\n");
  auto merging = checkpoint_commit(r.dir.path(), "m", std::nullopt, 100000);
  ASSERT_FALSE(merging.has_value());
  EXPECT_EQ(merging.error().message, "no checkpoint: a merge is in progress");
  EXPECT_EQ(in_repo(r.dir.path(), "git log --format=%s 2>/dev/null"), "");
}

}  // namespace
}  // namespace rez::guards
