/*
 * Checks the path rules against a table of accepted and refused names, then runs foreign_paths on
 * trees built in a temporary repository.
 */
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "sync/path_rules/path_rules.hpp"

namespace rez::sync::integrate {
namespace {

// Near misses stand beside refused names: "git~" and "gitx~1" pass while "GIT~1/x" does not.
// Literals such as "a\x7f" "b" are split because a hex escape would otherwise take the b as
// another digit.
TEST(PathRules, Paths) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"tasks/t1.md", true},    {"", false},
      {"Repo/x", false},        {".REZ/x", false},        {".Local", false},
      {"docs/repo/x", true},    {"a/.local/b", true},     {"GIT~1/x", false},
      {"a/rez~12", false},      {"LOCAL~3", false},       {"git~", true},
      {"git~1a", true},         {"gitx~1", true},         {"a\tb", false},
      {"a\x7f" "b", false},     {"a\xc2\x85" "b", false}, {"a/.git/b", false},
      {"/abs", false},          {"a\\b", false},          {"n\xc3\xa4me.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_allowed(c.path), c.ok) << c.path;
  EXPECT_TRUE(is_regular_mode("100755"));
  EXPECT_FALSE(is_regular_mode("120000"));
  EXPECT_FALSE(is_regular_mode("160000"));
}

// The same repository is listed twice, first with regular files alone and then with a symlink
// added.
TEST(PathRules, ForeignPathsOfATree) {
  testing::TempDir t;
  const git::GitCall repo(t.path());
  ASSERT_TRUE(git::exec_checked(repo, {"init", "-q"}));
  testing::write_file(t / "tasks/a.md", "a");
  testing::write_file(t / "notes/b.md", "b");
  ASSERT_TRUE(git::exec_checked(repo, {"add", "-A"}));
  auto clean = git::exec_text(repo, {"write-tree"});
  ASSERT_TRUE(clean);
  auto none = foreign_paths(repo, *clean);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The link's path is acceptable, so it is the mode, 120000, that gets it reported.
  std::filesystem::create_symlink("a.md", t / "tasks/link.md");
  ASSERT_TRUE(git::exec_checked(repo, {"add", "-A"}));
  auto tree = git::exec_text(repo, {"write-tree"});
  auto one = foreign_paths(repo, *tree);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"tasks/link.md"});
  // An unknown revision must give an error; an empty list would read as a tree with nothing to
  // refuse.
  EXPECT_FALSE(foreign_paths(repo, "nothere"));
}

}  // namespace
}  // namespace rez::sync::integrate
