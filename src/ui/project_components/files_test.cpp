/*
 * Checks the folder walk, the small text reader, the file tests and the journal against real files
 * in temporary folders. Each test builds its own tree, so no state passes between them. The
 * journal test writes one new and one existing file through the same journal, then undoes both.
 * The last test checks that writes outside the project, or into its .git folder, are refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {
namespace {

namespace fs = std::filesystem;

TEST(ProjectComponentFiles, WalkSortsAndLeavesOut) {
  testing::TempDir dir;
  // The two numbered paths mark the depth limit: a file six folders down is listed, and one seven
  // folders down is not.
  for (auto f : {"Button.tsx", "Button.stories.tsx", ".DS_Store", "node_modules/x.js", "assets/icon.svg",
                 "storybook-static/i.html", "1/2/3/4/5/6/deep.ts", "1/2/3/4/5/6/7/deeper.ts"})
    testing::write_file(dir / f, "x");
  fs::create_symlink(dir / "Button.tsx", dir / "Link.tsx");
  std::vector<std::string> out;
  walk_folder(dir.path(), "", out);
  // Names sort by byte value, so digits come before capitals and capitals before small letters.
  // Button.stories.tsx precedes Button.tsx because s comes before t.
  EXPECT_EQ(out, (std::vector<std::string>{"1/2/3/4/5/6/deep.ts", "Button.stories.tsx", "Button.tsx",
                                           "assets/icon.svg"}));
}

TEST(ProjectComponentFiles, SmallTextLimits) {
  testing::TempDir dir;
  // This pair marks the limit: exactly kSmallTextLimit bytes are read, and one byte more is
  // refused.
  testing::write_file(dir / "exact", std::string(kSmallTextLimit, 'a'));
  testing::write_file(dir / "over", std::string(kSmallTextLimit + 1, 'a'));
  // The explicit length keeps the NUL byte in the string; without it the text would end after the
  // first letter.
  testing::write_file(dir / "zero", std::string("a\0b", 3));
  // The byte 0xff cannot occur in valid UTF-8.
  testing::write_file(dir / "bad", "\xff\xfe");
  fs::create_symlink(dir / "exact", dir / "link");
  EXPECT_TRUE(read_small_text(dir / "exact").has_value());
  for (auto f : {"over", "zero", "bad", "link", "missing"}) EXPECT_FALSE(read_small_text(dir / f).has_value()) << f;
  EXPECT_FALSE(read_small_text(dir.path()).has_value());
}

TEST(ProjectComponentFiles, IsFile) {
  testing::TempDir dir;
  testing::write_file(dir / "a.txt", "x");
  fs::create_symlink(dir / "a.txt", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(is_file(dir / "a.txt"));
  // A link to a file counts as a file here, though read_small_text refuses links. The dangling
  // link fails because its target is what counts.
  EXPECT_TRUE(is_file(dir / "link"));
  EXPECT_FALSE(is_file(dir / "dangling"));
  EXPECT_FALSE(is_file(dir.path()));
  EXPECT_FALSE(is_file(dir / "missing"));
  EXPECT_TRUE(file_exists_in(dir.path(), "a.txt"));
}

TEST(ProjectComponentFiles, JournalUndoesWrites) {
  testing::TempDir dir;
  testing::write_file(dir / "src/components/other/Keep.tsx", "keep");
  testing::write_file(dir / "package.json", "{}\n");
  ChangeJournal j;
  ASSERT_TRUE(journal_write(j, dir.path(), "src/components/web/Button/Button.tsx", "new").has_value());
  ASSERT_TRUE(journal_write(j, dir.path(), "package.json", "{\"a\":1}\n").has_value());
  // The new file is recorded by path alone, while package.json goes to the list that keeps old
  // text.
  EXPECT_EQ(j.created, (std::vector<std::string>{"src/components/web/Button/Button.tsx"}));
  ASSERT_EQ(j.previous.size(), 1u);
  EXPECT_EQ(testing::read_file(dir / "package.json"), "{\"a\":1}\n");
  undo_journal(j, dir.path());
  EXPECT_EQ(testing::read_file(dir / "package.json"), "{}\n");
  // Undo also removes the folders made for the new file, and stops at src/components because
  // other/Keep.tsx is still in it.
  EXPECT_FALSE(fs::exists(dir / "src/components/web"));
  EXPECT_TRUE(fs::exists(dir / "src/components/other/Keep.tsx"));
}

TEST(ProjectComponentFiles, WritesStayInTheProject) {
  testing::TempDir dir;
  fs::create_directories(dir / ".git");
  auto into_git = write_project_file(dir.path(), ".git/config", "x");
  ASSERT_FALSE(into_git.has_value());
  EXPECT_EQ(into_git.error().status, 400);
  EXPECT_TRUE(into_git.error().message.starts_with(".git/config: "));
  EXPECT_FALSE(write_project_file(dir.path(), "../out.txt", "x").has_value());
  testing::TempDir outside;
  // The path below looks as if it stays in the project, but src leads to another folder. The last
  // check makes sure that nothing was written through the link before the refusal.
  fs::create_directory_symlink(outside.path(), dir / "src");
  EXPECT_FALSE(write_project_file(dir.path(), "src/components/a.ts", "x").has_value());
  EXPECT_FALSE(fs::exists(outside / "components/a.ts"));
}

}  // namespace
}  // namespace rez::project_components
