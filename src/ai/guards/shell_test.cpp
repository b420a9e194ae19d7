#include "ai/guards/shell.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::guards {
namespace {

std::string segments_text(const std::vector<CommandSegment>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += "[";
    for (const auto& w : s.words) out += w + " ";
    for (const auto& t : s.targets) out += ">" + t + " ";
    if (s.input_redirected) out += "<";
    out += "]";
  }
  return out;
}

TEST(GuardShell, SplitsSegmentsWordsAndTargets) {
  struct Case {
    const char* command;
    const char* segments;
  } cases[] = {
      {"cat <<EOF > out.txt\nrm -rf /\n  EOF  \nls", "[cat >out.txt <][ls ]"},
      {"a && b || c; d | e", "[a ][b ][c ][d ][e <]"},
      {"echo hi 2>/dev/null >&2 > log", "[echo hi >/dev/null >log ]"},
      {R"x(echo "$(rm -rf x)")x", "[rm -rf x ][ ][echo $(rm -rf x) ]"},
      {"git commit -m 'fix -n'", "[git commit -m fix -n ]"},
      {"echo $(whoami) &> all.log", "[echo ][whoami ][>all.log ]"},
      {"ls>notes.txt", "[ls >notes.txt ]"},
      {"cat <<<\"x\" > f\nEOF", "[cat >f <][EOF ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(segments_text(split_command(c.command)), c.segments) << c.command;
}

TEST(GuardShell, HeadsGitSubcommandsAndCheckoutPaths) {
  auto h = command_head({"sudo", "-u", "root", "env", "X=1", "nice", "-n", "5", "git", "push"});
  ASSERT_EQ(h.assignments.size(), 1u);
  EXPECT_EQ(h.assignments[0].first, "X");
  ASSERT_FALSE(h.rest.empty());
  EXPECT_EQ(h.rest[0], "git");
  auto g = git_subcommand({"-C", "repo", "--git-dir=.g", "commit", "-n"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "commit");
  EXPECT_EQ(g->args, std::vector<std::string>{"-n"});
  EXPECT_EQ(program_name("/usr/bin/git"), "git");

  testing::TempDir t;
  const auto root = t.path() / "repo";
  std::filesystem::create_directories(root / "src");
  EXPECT_TRUE(path_in_checkout("src/a.ts", root, root));
  EXPECT_TRUE(path_in_checkout("$OUT", root, root));
  EXPECT_FALSE(path_in_checkout("../x", root, root));
  EXPECT_FALSE(path_in_checkout("/dev/null", root, root));
  EXPECT_FALSE(path_in_checkout("/tmp/x", root, root));
  // A sibling whose name begins with the root's is not under it.
  EXPECT_FALSE(under_root(t.path() / "repo2/a", root));
  EXPECT_EQ(git_root(root / "src"), std::nullopt);
  std::filesystem::create_directories(root / ".git");
  EXPECT_EQ(git_root(root / "src"), normalize_path(root));
}

TEST(GuardShell, DeepOrHugeCommandsAreUnreadableAndAnswerFast) {
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += "echo \"$(";
  EXPECT_FALSE(command_readable(deep));
  std::string shallow;
  for (int i = 0; i < 10; ++i) shallow += "echo \"$(";
  EXPECT_TRUE(command_readable(shallow));
  EXPECT_FALSE(command_readable(std::string(kCommandMaxBytes + 1, 'a')));
  // A megabyte of nested substitutions, and a long run of flat ones, come
  // back without reading quadratically: the reader gives up instead.
  std::string mega;
  while (mega.size() < (1u << 20)) mega += "\"$(";
  std::string flat = "echo \"";
  while (flat.size() < kCommandMaxBytes - 8) flat += "$(a) ";
  EXPECT_FALSE(command_readable(mega));
  EXPECT_FALSE(command_readable(flat));
  EXPECT_FALSE(split_command(flat).empty());
}

}  // namespace
}  // namespace rez::guards
