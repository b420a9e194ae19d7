#include "orchestration/executor_host/trailer_hook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/testing/testing.hpp"

namespace rez::history {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_shell;
using testing::write_file;

std::string sh_trailer(const fs::path& repo, const std::string& cmd) {
  auto r = run_shell("cd '" + repo.string() + "' && " + cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
  return r.out;
}

std::string git_init_trailer(const fs::path& dir) {
  fs::create_directories(dir);
  return sh_trailer(dir, "git -c init.defaultBranch=main init -q && git config user.name t && git config user.email t@t");
}

TEST(TrailerHook, TheBlockJoinsThePersonsHookOnce) {
  const std::string block(trailer_block());
  const std::string earlier =
      "# >>> rez-zevireru history trailer >>>\n# old\nif true; then :; fi\n# <<< rez-zevireru history trailer <<<\n";
  struct Case {
    const char* what;
    std::string now, want;
  } cases[] = {
      {"no hook", "", "#!/bin/sh\n" + block},
      {"only white space", " \n\t\n", "#!/bin/sh\n" + block},
      {"the person's lines, no last line feed", "#!/bin/bash\necho hi", "#!/bin/bash\necho hi\n\n" + block},
      {"the person's lines", "#!/bin/sh\necho hi\n", "#!/bin/sh\necho hi\n\n" + block},
      {"the block already there", "#!/bin/sh\necho hi\n\n" + block + "echo after\n",
       "#!/bin/sh\necho hi\n\n" + block + "echo after\n"},
      {"the earlier block is replaced in place", "#!/bin/sh\necho a\n" + earlier + "echo b\n",
       "#!/bin/sh\necho a\n" + block + "echo b\n"},
  };
  for (const auto& c : cases) {
    const std::string once = hook_with_trailer(c.now);
    EXPECT_EQ(once, c.want) << c.what;
    EXPECT_EQ(hook_with_trailer(once), once) << c.what << ": twice is once";
  }
  EXPECT_EQ(block.substr(0, block.find('\n')),
            "# >>> mossgate-history-trailer (managed by Rez Zevireru; do not edit between markers) >>>");
}

TEST(TrailerHook, CommitsCarryTheRefAndTheAnswerIsTheStartingCommit) {
  testing::TempDir d;
  const fs::path repo = d / "repo";
  EXPECT_EQ(install_trailer_hook(d / "no-repo"), std::nullopt);
  git_init_trailer(repo);
  write_file(repo / ".git/hooks/prepare-commit-msg", "#!/bin/sh\necho mine >> \"$1\"\n");
  EXPECT_EQ(install_trailer_hook(repo), "before-first-commit");
  const std::string hook = read_file(repo / ".git/hooks/prepare-commit-msg");
  EXPECT_EQ(hook, "#!/bin/sh\necho mine >> \"$1\"\n\n" + std::string(trailer_block()));
  struct stat st{};
  ASSERT_EQ(::stat((repo / ".git/hooks/prepare-commit-msg").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  sh_trailer(repo, "git commit -q --allow-empty -m plain");
  EXPECT_EQ(sh_trailer(repo, "git log -1 --format=%B"), "plain\nmine\n\n") << "no ref: no trailer";
  sh_trailer(repo, "MOSSGATE_HISTORY_REF=mg:run/1 git commit -q --allow-empty -m work");
  EXPECT_EQ(sh_trailer(repo, "git log -1 --format=%B"), "work\nmine\n\nMossgate-Ref: mg:run/1\n\n");
  sh_trailer(repo, "MOSSGATE_HISTORY_REF=mg:run/1 git commit -q --allow-empty -m 'again\n\nMossgate-Ref: mg:run/1'");
  EXPECT_EQ(sh_trailer(repo, "git log -1 --format=%B"), "again\n\nMossgate-Ref: mg:run/1\nmine\n\n") << "the trailer once";
  // A merge commit is left as git wrote it.
  sh_trailer(repo, "git checkout -q -b side && git commit -q --allow-empty -m side && git checkout -q main && "
           "git commit -q --allow-empty -m main2");
  sh_trailer(repo, "MOSSGATE_HISTORY_REF=mg:run/2 git merge -q --no-edit side");
  EXPECT_EQ(sh_trailer(repo, "git log -1 --format=%B"), "Merge branch 'side'mine\n\n");

  EXPECT_EQ(install_trailer_hook(repo), sh_trailer(repo, "git rev-parse HEAD").substr(0, 40));
  EXPECT_EQ(read_file(repo / ".git/hooks/prepare-commit-msg"), hook) << "a second call changes nothing";

  // A linked worktree's commits run its repository's hooks.
  sh_trailer(repo, "git worktree add -q ../wt -b wt");
  EXPECT_EQ(install_trailer_hook(d / "wt"), sh_trailer(d / "wt", "git rev-parse HEAD").substr(0, 40));
  sh_trailer(d / "wt", "MOSSGATE_HISTORY_REF=mg:run/3 git commit -q --allow-empty -m wt");
  EXPECT_EQ(sh_trailer(d / "wt", "git log -1 --format=%B"), "wt\nmine\n\nMossgate-Ref: mg:run/3\n\n");
}

}  // namespace
}  // namespace rez::history
