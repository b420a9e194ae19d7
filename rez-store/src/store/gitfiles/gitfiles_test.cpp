/*
 * These tests run ensure_git_files on a temporary folder and compare the resulting bytes with the
 * templates or with literal text. They cover a folder without the files, files that lack some
 * lines, and a file that cannot be read as text.
 */
#include "store/gitfiles/gitfiles.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

using namespace rez::store::layout;
using rez::testing::read_file;
using rez::testing::write_file;

// The byte counts pin the templates, so a deliberate template edit has to change 145 or 182 too.
TEST(GitFiles, CreatesBothFilesWithTheTemplates) {
  rez::testing::TempDir t;
  ASSERT_TRUE(ensure_git_files(t.path()));
  EXPECT_EQ(read_file(t / ".gitignore"), kGitignoreTemplate);
  EXPECT_EQ(read_file(t / ".gitignore").size(), 145u);
  EXPECT_EQ(read_file(t / ".gitattributes"), kGitattributesTemplate);
  EXPECT_EQ(read_file(t / ".gitattributes").size(), 182u);
}

TEST(GitFiles, CompletesOlderFilesAndKeepsTheUsersLines) {
  rez::testing::TempDir t;
  // Mixes a CRLF, a padded pattern and a last line without a newline; the result keeps the padding
  // but has LF throughout.
  write_file(t / ".gitignore", "node_modules/\r\n  /repo/  \n*.sqlite\nbuild");
  ASSERT_TRUE(ensure_git_files(t.path()));
  EXPECT_EQ(read_file(t / ".gitignore"),
            "node_modules/\n  /repo/  \n*.sqlite\nbuild\n/.local/\n/.local/machine.json\n/kg/*\n!/kg/shares.json\n"
            "/.rez/history/changes/\n/.rez/review-runs/\n*.tmp.*\n*.sqlite-wal\n*.sqlite-shm\n");
  auto before = std::filesystem::last_write_time(t / ".gitignore");
  ASSERT_TRUE(ensure_git_files(t.path()));
  EXPECT_EQ(std::filesystem::last_write_time(t / ".gitignore"), before);  // nothing to add: not rewritten

  struct Case {
    const char* have;
    const char* want;
  };
  // A missing *.mdx line is added only beside a *.md one, and a driver the user chose stays.
  const Case cases[] = {
      {"*.md merge=rez-record", "*.md merge=rez-record\n*.mdx             merge=rez-record\n"},
      {"*.md merge=x\n*.mdx merge=y\n", "*.md merge=x\n*.mdx merge=y\n"},
      {"*.txt text\n", "*.txt text\n"},
  };
  for (const auto& c : cases) {
    write_file(t / ".gitattributes", c.have);
    ASSERT_TRUE(ensure_git_files(t.path()));
    EXPECT_EQ(read_file(t / ".gitattributes"), c.want) << c.have;
  }
}

TEST(GitFiles, UnreadableGitignoreIsAnError) {
  rez::testing::TempDir t;
  // The byte 0xff never occurs in UTF-8.
  write_file(t / ".gitignore", "\xff\xfe");
  EXPECT_FALSE(ensure_git_files(t.path()));
}
