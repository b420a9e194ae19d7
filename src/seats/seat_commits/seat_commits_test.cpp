// Seat commits on a real git repository: the hooks mark a commit made with
// REZ_AGENT set, the query finds it by its trailer, and the control plane's
// own trailer rule for commit messages.
#include "seats/seat_commits/seat_commits.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/testing.hpp"

namespace rez::seat_commits {
namespace {

// The cases cover, in order: no trailer block, an existing block that is joined, a prose ending
// that needs a new paragraph, the same trailer present despite surrounding spaces, another agent's
// trailer kept beside the new one, and a blank message left alone.
TEST(SeatCommits, TrailerRule) {
  struct Case {
    const char* message;
    const char* agent;
    const char* out;
  } cases[] = {
      {"fix: parser", "worker-1", "fix: parser\n\nREZ-Agent: worker-1"},
      {"Title\n\nReviewed-by: reviewer-1", "worker-1", "Title\n\nReviewed-by: reviewer-1\nREZ-Agent: worker-1"},
      {"Title\n\nplain prose here", "worker-1", "Title\n\nplain prose here\n\nREZ-Agent: worker-1"},
      {"Title\n\n  REZ-Agent: worker-1  ", "worker-1", "Title\n\n  REZ-Agent: worker-1  "},
      {"Title\n\nREZ-Agent: worker-1", "worker-2", "Title\n\nREZ-Agent: worker-1\nREZ-Agent: worker-2"},
      {"  \n ", "worker-1", "  \n "},
  };
  for (const auto& c : cases) EXPECT_EQ(with_trailer(c.message, c.agent), c.out) << c.message;
  // With two pairs already present, the new one must take index 2 and raise the count to 3.
  auto env = git_config_env("/h", 2);
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "3"}));
  EXPECT_EQ(env[1].first, "GIT_CONFIG_KEY_2");
  EXPECT_EQ(env[2], (std::pair<std::string, std::string>{"GIT_CONFIG_VALUE_2", "/h"}));
}

TEST(SeatCommits, HooksMarkASeatsCommitAndTheQueryFindsIt) {
  testing::TempDir dir;
  const auto hooks = dir / "hooks";
  ASSERT_TRUE(write_hooks(hooks));
  ASSERT_TRUE(write_hooks(hooks)) << "an unchanged hook is left";
  const auto repo = dir / "repo";
  // The same configuration pair git_config_env builds for n = 0, plus an identity, so that the
  // commits do not depend on the user's git settings.
  const std::string env_line = "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.hooksPath GIT_CONFIG_VALUE_0='" +
                               hooks.string() + "' GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=a "
                               "GIT_COMMITTER_EMAIL=a@x ";
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  // Shell assignments placed before a command hold for that command alone, so env_line is repeated
  // and REZ_AGENT is given to the second commit only.
  ASSERT_EQ(testing::run_shell("cd '" + repo.string() + "' && " + env_line +
                               "git commit -q --allow-empty -m first && " + env_line +
                               "REZ_AGENT=w1 git commit -q --allow-empty -m second")
                .code,
            0);
  auto found = commits_by_agent(repo, "w1", 0);
  ASSERT_TRUE(found) << found.error().message;
  // One result, not two: the first commit went through the same hooks without REZ_AGENT being set
  // here.
  ASSERT_EQ(found->size(), 1u);
  // The message ends in one newline and git log adds another.
  EXPECT_EQ(testing::run_shell("git -C '" + repo.string() + "' log -1 --format=%B").out, "second\n\nREZ-Agent: w1\n\n");
  EXPECT_TRUE(commits_by_agent(repo, "w2", 0)->empty());
  // rfind with position 0 tests for a prefix; the rest of the message is git's own wording.
  EXPECT_EQ(commits_by_agent(dir / "nope", "w1", 0).error().message.rfind("git log in ", 0), 0u);
}

}  // namespace
TEST(SeatCommits, TrailerRecordsAndListedIds) {
  const std::string a(40, 'a');
  // The match is the second value, so the walk must pass "other" and trim the spaces and newline
  // around "lead".
  EXPECT_EQ(commit_of_agent("\n" + a + "\x1f" + "other\x1d  lead \n", "lead"), a);
  EXPECT_FALSE(commit_of_agent(a + "\x1f" + "leader", "lead")) << "whole values only";
  EXPECT_FALSE(commit_of_agent(a + "\x1f", "lead"));
  EXPECT_FALSE(commit_of_agent(a, "lead")) << "no unit separator";
  const std::set<std::string, std::less<>> listed = {"abcdef1", "123456"};
  // Seven characters plus 33 zeros make a full 40-character id that the listed short id begins.
  EXPECT_FALSE(is_unlisted(listed, "abcdef1" + std::string(33, '0')));
  EXPECT_TRUE(is_unlisted(listed, "123456" + std::string(34, '0'))) << "six characters are too short a prefix";
  // Equality counts at any length; the limit applies to prefixes only.
  EXPECT_FALSE(is_unlisted({"123456"}, "123456"));
  EXPECT_TRUE(is_unlisted({}, a));
}

}  // namespace rez::seat_commits
