/*
 * Checks story discovery on real folders: one test builds a git repository, one a plain tree with
 * ignore files, and one feeds the id check by hand. The first two write small files, run
 * discover_stories and compare the paths, problems and note it returns. Paths are compared as an
 * exact list, so their sorted order is checked as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/testing.hpp"
#include "ui/project_components/stories.hpp"

namespace rez::project_components {
namespace {

namespace fs = std::filesystem;

// The title 'x/Y' differs from the file names on purpose of the id check below: the expected id is
// built from "Card" and leaves the title out.
const char* kStory = "export default { title: 'x/Y' };\nexport const Primary = {};\n";

// The identity is given on the command line, so commit works on a machine with none configured. A
// failed ASSERT here leaves only this helper; the test itself runs on.
void git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@e " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<std::string> files_of(const DiscoveredStories& d) {
  std::vector<std::string> out;
  for (const auto& f : d.files) out.push_back(f.file);
  return out;
}

TEST(ProjectComponentStories, GitListsTrackedAndUnignored) {
  testing::TempDir dir;
  git(dir.path(), "init -q");
  testing::write_file(dir / ".gitignore", "ignored/\n");
  for (auto f : {"src/Button.stories.tsx", "src/Gone.stories.tsx", "dist/A.stories.tsx", "node_modules/b/B.stories.tsx",
                 "ignored/C.stories.tsx"})
    testing::write_file(dir / f, kStory);
  // Tracks src and dist but not node_modules. dist/A is absent from the expected list although git
  // tracks it, so the path check applies to tracked files too.
  git(dir.path(), "add -f src dist");
  git(dir.path(), "commit -qm one");
  // Removed after the commit, so the index still names it and only the check on disk can drop it.
  fs::remove(dir / "src/Gone.stories.tsx");
  testing::write_file(dir / "src/Card.stories.tsx", kStory);  // untracked, not ignored
  testing::write_file(dir / "src/Card.mdx", "# Card");
  // One byte over the limit, the smallest size that must be refused.
  testing::write_file(dir / "src/big.stories.ts", std::string(kSmallTextLimit + 1, 'a'));
  testing::write_file(dir / "src/date-picker.stories.tsx", "export const A = 1;");
  // An empty file is enough: the note depends on its existence, not its content.
  testing::write_file(dir / ".gitmodules", "");
  auto d = discover_stories(dir.path(), false);
  EXPECT_EQ(files_of(d), (std::vector<std::string>{"src/Button.stories.tsx", "src/Card.stories.tsx"}));
  ASSERT_EQ(d.files.size(), 2u);
  EXPECT_FALSE(d.files[0].has_docs);
  EXPECT_TRUE(d.files[1].has_docs);
  EXPECT_EQ(d.files[1].name, "Card");
  EXPECT_EQ(d.files[1].folder, "src");
  ASSERT_EQ(d.files[1].stories.size(), 1u);
  EXPECT_EQ(d.files[1].stories[0].id, "project-card--primary");
  ASSERT_EQ(d.problems.size(), 2u);
  EXPECT_EQ(d.problems[0].find("file")->as_string(), "src/big.stories.ts");
  EXPECT_EQ(d.problems[0].find("message")->as_string(), "is not text, or is larger than 256 KB");
  EXPECT_EQ(d.problems[1].find("file")->as_string(), "src/date-picker.stories.tsx");
  ASSERT_TRUE(d.note.has_value());
  EXPECT_TRUE(d.note->starts_with("Stories inside this repository's submodules are not looked at"));
}

TEST(ProjectComponentStories, WalkWithoutGitAndTimeLimit) {
  testing::TempDir dir;
  for (auto f : {"a/.hidden/H.stories.tsx", "b/build/X.stories.tsx", "c/Card.stories.jsx", "c/gen/G.stories.tsx",
                 "c/Skip.stories.tsx", "d/Old.stories.ts", "d/Keep.stories.ts"})
    testing::write_file(dir / f, kStory);
  // `gen/` drops c/gen, the second line hits both files in d, and the third takes Keep back, which
  // leaves Old out. No rule names b/build; its folder name alone rules it out.
  testing::write_file(dir / ".gitignore", "gen/\n/d/*.stories.ts\n!Keep.stories.ts\n");
  testing::write_file(dir / "c/.ignore", "Skip.*\n");
  auto d = discover_stories(dir.path(), false);
  EXPECT_EQ(files_of(d), (std::vector<std::string>{"a/.hidden/H.stories.tsx", "c/Card.stories.jsx", "d/Keep.stories.ts"}));
  EXPECT_FALSE(d.note.has_value());
  // A deadline already in the past. The tree has fewer than 256 entries, so the walk still
  // finishes and the reading loop stops before its first file.
  auto late = discover_stories(dir.path(), false, std::chrono::seconds(-1));
  EXPECT_TRUE(late.files.empty());
  ASSERT_TRUE(late.note.has_value());
  EXPECT_EQ(*late.note, "The scan for stories took longer than 8 seconds, so this shows the 0 stories files found so far.");
}

TEST(ProjectComponentStories, DuplicateIdsKeepTheFirst) {
  std::vector<ProjectStoryFile> files{{"Card", "a/Card.stories.tsx", "a", {{"A", "A", "project-card--a"}}, false},
                                      {"Card", "b/Card.stories.tsx", "b", {{"A", "A", "project-card--a"}, {"B", "B", "project-card--b"}}, false}};
  std::vector<std::string> warnings;
  dedupe_story_ids(files, warnings);
  // Of the second file's two stories only B is left.
  EXPECT_EQ(files[1].stories.size(), 1u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"story id 'project-card--a' is already made by a/Card.stories.tsx"}));
}

}  // namespace
}  // namespace rez::project_components
