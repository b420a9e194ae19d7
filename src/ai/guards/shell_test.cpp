/*
 * Checks how the shell reader cuts a command line into segments, finds the program and git's
 * subcommand, refuses oversized input, and normalizes paths. A parse is flattened to one string so
 * that a table row can state the whole answer. The path tests build real folders, files and
 * symbolic links in a temporary folder, then hold normalize_path against the standard library's
 * own walk and, where a row gives one, a written answer. The command strings are only parsed.
 */
#include "ai/guards/shell.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::guards {
namespace {

// Prints words first, then targets, then "<", wherever they stood on the command line. A word is
// followed by a space, so "[ ]" is a segment holding one empty word, while a segment with nothing
// in it would print "[]".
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
  // The first row ends its heredoc with blanks around the delimiter, and ls after it is still a
  // command. A substitution gets a segment of its own: inside quotes it also stays in the word,
  // unquoted it splits the command around it. In the last row "<<<" is a here-string, so the next
  // line is no heredoc body and EOF is read as a program.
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
  // Options with a separate value must swallow it: if -u or -n did not, root or 5 would be taken
  // for the program.
  auto h = command_head({"sudo", "-u", "root", "env", "X=1", "nice", "-n", "5", "git", "push"});
  ASSERT_EQ(h.assignments.size(), 1u);
  EXPECT_EQ(h.assignments[0].first, "X");
  ASSERT_FALSE(h.rest.empty());
  EXPECT_EQ(h.rest[0], "git");
  // -C takes the next word and --git-dir=.g carries its value itself, so commit is the first word
  // left; the -n after it belongs to commit.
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
  // The search climbs past the repo, so this also needs no folder above the temporary one to hold
  // ".git".
  EXPECT_EQ(git_root(root / "src"), std::nullopt);
  std::filesystem::create_directories(root / ".git");
  EXPECT_EQ(git_root(root / "src"), normalize_path(root));
}

TEST(GuardShell, DeepOrHugeCommandsAreUnreadableAndAnswerFast) {
  // Twenty levels exceed kCommandMaxDepth and ten do not. Neither string closes its quotes or
  // parentheses, so being unfinished does not by itself make a command unreadable.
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
  // Its length stays below kCommandMaxBytes and its nesting is one deep, so the refusal below
  // comes from the number of substitutions.
  std::string flat = "echo \"";
  while (flat.size() < kCommandMaxBytes - 8) flat += "$(a) ";
  EXPECT_FALSE(command_readable(mega));
  EXPECT_FALSE(command_readable(flat));
  // An unreadable command can still yield segments, so a caller has to ask command_readable and
  // not look for an empty answer.
  EXPECT_FALSE(split_command(flat).empty());
}

// What normalize_path answered when it asked the library to walk the path.
std::filesystem::path shell_library_normal(const std::filesystem::path& p) {
  // When the walk fails, as on a loop of links, the answer is the path tidied as text with no link
  // resolved.
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return out.lexically_normal();
}

TEST(GuardShell, NormalizesPathsAsTheLibraryWalkDoes) {
  namespace fs = std::filesystem;
  testing::TempDir t;
  const fs::path root = t.path();
  fs::create_directories(root / "d/a/b/c/e");
  fs::create_directories(root / "d2/x");
  testing::write_file(root / "d/f", "x");
  testing::write_file(root / "e", "x");
  fs::create_directory_symlink("d/a", root / "ln");
  // A relative target counts from the folder holding the link: "../../d2" seen from d/a is d2
  // beside d.
  fs::create_directory_symlink("../../d2", root / "d/a/mid");
  fs::create_directory_symlink("ln", root / "l2");
  fs::create_directory_symlink(root / "d/a/b", root / "abs");
  fs::create_directory_symlink("d/a/b/c", root / "lk");
  fs::create_directory_symlink("d/a/", root / "lnslash");
  fs::create_directory_symlink("/proc/self/cwd", root / "tocwd");
  fs::create_symlink("nowhere", root / "dang");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  fs::create_symlink("d/f", root / "lf");
  fs::create_symlink("d/f/", root / "lfs");
  // c0 is one link to d, c39 forty: the most a path may pass through.
  for (int i = 0; i < 42; ++i)
    fs::create_directory_symlink(i == 0 ? fs::path("d") : fs::path("c" + std::to_string(i - 1)), root / ("c" + std::to_string(i)));
  // The descriptor's entry under /proc is a link whose text names no real file, a case where
  // reading link text and opening the path disagree.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);

  // The temporary folder may itself be reached through a link, so written answers start from its
  // real path.
  const fs::path real = fs::canonical(root);
  // ".." applies after a link is followed: lk leads to d/a/b/c, so "lk/../e" is d/a/b/e and not
  // the file e beside lk.
  struct Case {
    std::string path;
    std::string expect;  // below the folder's real path when it starts with "@", else as is; empty: the library's
  } cases[] = {
      {"d/a/b/c/e", "@d/a/b/c/e"},
      {"d/a/b/c/e/", "@d/a/b/c/e"},
      {"d//a///b/./c/e/..", "@d/a/b/c"},
      {"d/a/b/c/e/missing", "@d/a/b/c/e/missing"},
      {"d/a/missing/x/y/", "@d/a/missing/x/y/"},
      {"missing/../d", ""},
      {"d/missing/../a", ""},
      {"ln", "@d/a"},
      {"ln/", ""},
      {"ln/b/c", ""},
      {"ln/b/missing", "@d/a/b/missing"},
      {"l2/b/nope/x", "@d/a/b/nope/x"},
      {"d/a/mid/x", "@d2/x"},
      {"d/a/mid/missing", "@d2/missing"},
      {"d/a/mid/x/../..", "@"},
      {"d/a/mid/../mid/x", "@mid/x"},
      {"abs/c/e", "@d/a/b/c/e"},
      {"abs/../..", "@d"},
      {"lnslash/b", ""},
      {"ln/..", "@d"},
      {"ln/../x", "@d/x"},
      {"lk/../c", "@d/a/b/c"},
      {"lk/../e", "@d/a/b/e"},
      {"lk/../../b/../b/c", ""},
      {"dang", "@dang"},
      {"dang/", ""},
      {"dang/x", "@dang/x"},
      {"loop1", ""},
      {"loop1/x", ""},
      {"d/f", "@d/f"},
      {"d/f/", "@d/f/"},
      {"d/f/.", ""},
      {"d/f/x/y", "@d/f/x/y"},
      {"d/f/..", ""},
      {"lf", "@d/f"},
      {"lf/x", ""},
      {"lfs", ""},
      {"lfs/x", ""},
      {"tocwd", ""},
      {"tocwd/x", ""},
      {"c39", "@d"},
      {"c39/a", "@d/a"},
      {"c40", ""},
      {"c41/a/zz", ""},
  };
  const fs::path here = fs::current_path();
  const fs::path from_here = root.lexically_relative(here);
  for (const auto& c : cases) {
    const fs::path p = root / c.path;
    EXPECT_EQ(normalize_path(p), shell_library_normal(p)) << p;
    if (!c.expect.empty()) {
      // "@" alone is handled apart because joining an empty rest would add a trailing slash, and
      // paths with and without one compare unequal.
      const fs::path want = c.expect == "@"    ? real
                            : c.expect[0] == '@' ? (real / c.expect.substr(1)).lexically_normal()
                                                 : fs::path(c.expect);
      EXPECT_EQ(normalize_path(p), want) << p;
    }
    // The same path written relative to the working folder.
    if (!from_here.empty()) EXPECT_EQ(normalize_path(from_here / c.path), shell_library_normal(from_here / c.path)) << c.path;
  }
  for (const std::string& p : std::vector<std::string>{"", ".", "..", "./..", "nope/x", "nope/..", "a/../..", "/", "//", "//tmp", "///tmp/", "/..", "/../tmp", "/tmp/../tmp",
        "/no-such-folder-here", "/no-such-folder-here/a/b", "/proc/self", "/proc/self/cwd", "/proc/self/exe", "/dev/null",
        "/dev/stdin", pipe_path, pipe_path + "/x"})
    EXPECT_EQ(normalize_path(p), shell_library_normal(p)) << p;
  // A relative path with no existing part stays relative, and a trailing slash survives.
  EXPECT_EQ(normalize_path(""), fs::path());
  EXPECT_EQ(normalize_path("nope/x"), fs::path("nope/x"));
  EXPECT_EQ(normalize_path("/no-such-folder-here/a/../b/"), fs::path("/no-such-folder-here/b/"));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Repoints a link between two calls with the same path, which an answer remembered from the first
// call would fail.
TEST(GuardShell, NormalizedPathFollowsALinkChangedAMomentAgo) {
  namespace fs = std::filesystem;
  testing::TempDir t;
  const fs::path real = fs::canonical(t.path());
  fs::create_directories(t.path() / "repo/src");
  fs::create_directories(t.path() / "outside");
  fs::create_directory_symlink("repo", t.path() / "here");
  EXPECT_EQ(normalize_path(t.path() / "here/src/a.ts"), real / "repo/src/a.ts");
  fs::remove(t.path() / "here");
  fs::create_directory_symlink("outside", t.path() / "here");
  EXPECT_EQ(normalize_path(t.path() / "here/src/a.ts"), real / "outside/src/a.ts");
  EXPECT_FALSE(path_in_checkout("here/src/a.ts", t.path(), t.path() / "repo"));
  fs::remove(t.path() / "here");
  // With the link gone, "here" is just a missing name, kept as written below the real folder.
  EXPECT_EQ(normalize_path(t.path() / "here/src/a.ts"), real / "here/src/a.ts");
}

}  // namespace
}  // namespace rez::guards
