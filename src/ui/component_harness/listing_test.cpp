/*
 * Runs the listings over small trees built in temporary folders and compares paths, titles, ids
 * and problems with exact expectations. The cases cover the name filters, the size limit at its
 * boundary, skipped and linked folders, duplicate ids, titles derived from files, and the depth
 * limit of the project walk. The last test checks single files through the rezdev command instead
 * of the library calls.
 */
#include "ui/component_harness/listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::component_harness {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Joins path and title, so one comparison checks which files were kept, their order and their
// titles.
std::vector<std::string> titles(const StoriesListing& l) {
  std::vector<std::string> out;
  for (const auto& f : l.files) out.push_back(f.path + " " + f.title);
  return out;
}

TEST(StoriesListingNames, StoriesFilesAndHarnessInputs) {
  EXPECT_FALSE(is_stories_file_name("Button.stories.mdx"));
  EXPECT_FALSE(is_stories_file_name("Button.story.tsx"));
  EXPECT_TRUE(is_stories_file_name("Button.stories.mjs"));
  // The rejected paths fail for different reasons: `.hidden` is a dot folder, `README.md` and
  // `.env` have no listed extension, and `coverage` is a skipped name even as the last segment.
  // `.eslintrc.cjs` passes because the dot rule spares the file name itself.
  const std::pair<const char*, bool> inputs[] = {
      {"src/a.tsx", true},          {".storybook/main.ts", true},   {".hidden/a.ts", false},
      {"README.md", false},         {".env", false},                {"tsconfig.json", true},
      {"img/logo.SVG", true},       {"package.json", true},         {"coverage", false},
      {"lib/vendor/x/a.ts", false}, {"node_modules/a/index.js", false}, {".eslintrc.cjs", true},
  };
  for (auto [path, want] : inputs) EXPECT_EQ(is_harness_input(path), want) << path;
  EXPECT_TRUE(is_skipped_project_dir(".svelte-kit"));
  // Folder names are compared with their case, so `Vendor` is not `vendor`.
  EXPECT_FALSE(is_skipped_project_dir("Vendor"));
}

TEST(StoriesListingLibrary, TitlesDuplicatesLimitsAndSkippedFolders) {
  testing::TempDir dir;
  write_file(dir / "sets/web/Button/Button.stories.tsx",
             "export default { title: 'web/Button' };\nexport const Primary = {};\nexport const Second = {};\n");
  // Has the title and an export of Button.stories.tsx, so both make the id `web-button--primary`.
  // `Button/` sorts before `Copy/` and keeps it.
  write_file(dir / "sets/web/Copy/Copy.stories.tsx", "export default { title: 'web/Button' };\nexport const Primary = {};\n");
  write_file(dir / "sets/web/Bad/Bad.stories.ts", "export const x = 1;\n");
  // This file and the next two sit in skipped folders; if they were read, their titles would show
  // up in the list below.
  write_file(dir / "node_modules/x/X.stories.tsx", "export default { title: 'x/X' };\nexport const A = {};\n");
  write_file(dir / "dist/X.stories.tsx", "export default { title: 'x/Y' };\nexport const A = {};\n");
  write_file(dir / "storybook-static/X.stories.tsx", "export default { title: 'x/Z' };\nexport const A = {};\n");
  // The head ends in `//`, so the padding is one long comment. The first file has exactly
  // 1,000,000 bytes and is accepted, the second has one more and is refused.
  std::string head = "export default { title: 'big/Exact' };\n//";
  write_file(dir / "sets/big/Exact.stories.js", head + std::string(1'000'000 - head.size(), 'x'));
  write_file(dir / "sets/big/Over.stories.js", head + std::string(1'000'001 - head.size(), 'x'));
  // If the link were followed, the files under `sets/web` would be listed a second time and their
  // ids would clash.
  fs::create_directory_symlink(dir / "sets/web", dir / "sets/link");

  auto l = read_stories_files(dir.path());
  EXPECT_EQ(titles(l), (std::vector<std::string>{"sets/big/Exact.stories.js big/Exact",
                                                 "sets/web/Button/Button.stories.tsx web/Button",
                                                 "sets/web/Copy/Copy.stories.tsx web/Button"}));
  EXPECT_EQ(l.files[1].stories.size(), 2u);
  EXPECT_TRUE(l.files[2].stories.empty());  // a library file keeps its place with no story left
  // Problems follow the path order of the files, whether they come from the read, the check or the
  // id table.
  ASSERT_EQ(l.problems.size(), 3u);
  EXPECT_EQ(l.problems[0].path, "sets/big/Over.stories.js");
  EXPECT_EQ(l.problems[0].message, "the file is larger than 1 MB");
  EXPECT_EQ(l.problems[1].path, "sets/web/Bad/Bad.stories.ts");
  EXPECT_EQ(l.problems[2].message,
            "story id 'web-button--primary' is already made by sets/web/Button/Button.stories.tsx");
  EXPECT_EQ(l.problems[2].path, "sets/web/Copy/Copy.stories.tsx");
  // A folder that does not exist gives an empty listing and no exception.
  EXPECT_TRUE(read_stories_files(dir / "missing").files.empty());
}

TEST(StoriesListingProject, TitlesComeFromTheFile) {
  testing::TempDir dir;
  const std::string untitled = "export default { component: X };\nexport const Primary = {};\n";
  write_file(dir / "src/Button/index.stories.tsx", untitled);
  write_file(dir / "src/forms/date-picker.stories.tsx",
             "export default {};\nexport const Other = {};\n");
  write_file(dir / "index.stories.tsx", "export default {};\nexport const Third = {};\n");
  write_file(dir / "src/dp.stories.tsx", "export default { title: 'Forms/Date Picker' };\nexport const Fourth = {};\n");
  // Same title and export as `src/dp.stories.tsx`, which sorts first and so keeps the id.
  write_file(dir / "src/dup.stories.tsx", "export default { title: 'Forms/Date Picker' };\nexport const Fourth = {};\n");
  write_file(dir / ".cache/A.stories.tsx", untitled);
  write_file(dir / ".storybook/Kept.stories.tsx", "export default {};\nexport const Kept = {};\n");
  write_file(dir / "vendor/V.stories.tsx", untitled);

  auto l = read_project_stories_files(dir.path());
  // The order is byte-wise: `.` comes before letters, and `src/Button` before `src/dp` because
  // capitals sort before small letters. `DatePicker` comes from a written title, `Datepicker` from
  // the file name `date-picker`.
  EXPECT_EQ(titles(l), (std::vector<std::string>{".storybook/Kept.stories.tsx project/Kept",
                                                 "index.stories.tsx project/Component",
                                                 "src/Button/index.stories.tsx project/Button",
                                                 "src/dp.stories.tsx project/DatePicker",
                                                 "src/forms/date-picker.stories.tsx project/Datepicker"}));
  // The id drops the case of the title, so both date pickers start with `project-datepicker`;
  // their different export names keep them from clashing.
  EXPECT_EQ(l.files[3].stories.at(0).id, "project-datepicker--fourth");
  ASSERT_EQ(l.problems.size(), 1u);  // the duplicate file is left out, its problem stays
  EXPECT_EQ(l.problems[0].path, "src/dup.stories.tsx");
}

TEST(StoriesListingProject, TheProjectWalkStopsAtItsLimits) {
  testing::TempDir dir;
  std::string deep = "a";
  // Makes `a` and eleven `d` folders. The root has depth 0, so the file lies in a folder of depth
  // 12, beyond the limit of 10, while `Near.ts` is at depth 3.
  for (int i = 0; i < 11; ++i) deep += "/d";
  write_file(dir / deep / "Deep.ts", "x");
  write_file(dir / "a/d/d/Near.ts", "x");
  auto files = list_project_files(dir.path());
  EXPECT_EQ(files, (std::vector<std::string>{"a/d/d/Near.ts"}));
}

TEST(StoriesListingRezdev, CheckPrintsTheFileOrItsProblem) {
  testing::TempDir dir;
  write_file(dir / "B.stories.tsx", "export default { title: 'web/B' };\nexport const Primary = { args: { a: 1 } };\n");
  write_file(dir / "Bad.stories.tsx", "export default 3;\n");
  auto good = testing::rezdev("stories check " + (dir / "B.stories.tsx").string());
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_NE(good.out.find("\"id\":\"web-b--primary\""), std::string::npos) << good.out;
  auto bad = testing::rezdev("stories check " + (dir / "Bad.stories.tsx").string());
  // A file that fails the check is still a successful run: the problem is printed as the result
  // and the exit code stays 0.
  EXPECT_EQ(bad.code, 0);
  EXPECT_NE(bad.out.find("the default export is not an object literal"), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace rez::component_harness
