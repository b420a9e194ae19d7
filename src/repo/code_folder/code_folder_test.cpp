#include "repo/code_folder/code_folder.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::code_folder {
namespace {

TEST(CodeFolder, RepositoryFolderOfANewCodingProject) {
  testing::TempDir d;
  EXPECT_EQ(*repo_dir(d.path(), "demo", std::nullopt), d / "demo/repo");
  EXPECT_EQ(*repo_dir(d.path(), "demo", std::string("  ")), d / "demo/repo");
  EXPECT_EQ(*repo_dir(d.path(), "demo", (d / "code").string()), d / "code/demo");
  testing::write_file(d / "demo/repo/.git/HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(*repo_dir(d.path(), "demo", (d / "code").string()), d / "demo/repo") << "an existing repository wins";
  EXPECT_EQ(repo_dir(d.path(), "Demo", std::nullopt).error().message,
            "project id 'Demo' may only contain lowercase letters, digits, '-' and '_'");
}

TEST(CodeFolder, SubProjectFolders) {
  using K = SubProjectFolder::Kind;
  ParentFolders git{fs::path("/r/app"), std::nullopt, "/r/app", {"/web/\\"}};
  auto in = sub_project_folder(git, "child", false);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, K::InParentRepository);
  EXPECT_EQ(in->folder, fs::path("/r/app/web/child"));
  EXPECT_EQ(in->parent_repo, fs::path("/r/app"));
  EXPECT_EQ(in->child_scope, "web/child");
  auto own = sub_project_folder(git, "child", true);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, K::OwnRepository);
  EXPECT_EQ(own->folder, fs::path("/r/app/web/child"));
  git.scope = {"//"};
  EXPECT_EQ(sub_project_folder(git, "child", false)->child_scope, "child");
  EXPECT_EQ(sub_project_folder(git, "child", false)->folder, fs::path("/r/app/child"));

  ParentFolders plain{std::nullopt, "/w/site", "/r/old", {}};
  auto p = sub_project_folder(plain, "child", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, K::Plain);
  EXPECT_EQ(p->folder, fs::path("/w/site/child"));
  EXPECT_EQ(sub_project_folder({std::nullopt, " ", "/r/old", {}}, "c", false)->folder, fs::path("/r/old/c"));
  EXPECT_FALSE(sub_project_folder({std::nullopt, " ", "rel/old", {}}, "c", false));
  EXPECT_FALSE(sub_project_folder({}, "c", false));
}

TEST(CodeFolder, IgnoreEntryAddedOnce) {
  testing::TempDir d;
  ASSERT_TRUE(gitignore_add(d.path(), "\\nested\\child/"));
  EXPECT_EQ(testing::read_file(d / ".gitignore"), "/nested/child/\n");
  testing::write_file(d / ".gitignore", "node_modules\n  /nested/child/  \n");
  ASSERT_TRUE(gitignore_add(d.path(), "nested/child"));
  EXPECT_EQ(testing::read_file(d / ".gitignore"), "node_modules\n  /nested/child/  \n");
  testing::write_file(d / ".gitignore", "dist");
  ASSERT_TRUE(gitignore_add(d.path(), "c"));
  EXPECT_EQ(testing::read_file(d / ".gitignore"), "dist\n/c/\n");
  auto bad = gitignore_add(d / "missing", "c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("write ")) << bad.error().message;
}

}  // namespace
}  // namespace rez::code_folder

namespace rez::code_folder {
namespace {

TEST(CodeFolder, TheWindowsSuggestionClimbsOutOfDocumentsAndAppData) {
  struct Case {
    std::string profile, home, appdata, want;
  };
  for (const auto& c : std::vector<Case>{
           {"C:\\Users\\ana", "", "", "C:\\Users\\ana\\Projects"},
           {"C:/Users/ana/", "", "", "C:\\Users\\ana\\Projects"},
           {"", "C:\\Users\\ana\\OneDrive - Work", "", "C:\\Users\\ana\\Projects"},
           {"C:\\Users\\ana\\Documents", "", "", "C:\\Users\\ana\\Projects"},
           {"C:\\Users\\ana\\AppData\\Roaming\\x", "", "C:\\Users\\ana\\AppData\\Roaming", "C:\\Users\\ana\\Projects"},
           {"D:\\Documents", "", "", "D:\\Documents\\Projects"},
       })
    EXPECT_EQ(suggested_windows(c.profile, c.home, c.appdata), c.want) << c.profile << c.home;
}

TEST(CodeFolder, ACodeFolderIsAbsoluteThereAndOutsideTheProjectsFolder) {
  testing::TempDir d;
  fs::create_directories(d / "root/inner");
  fs::create_directories(d / "code");
  fs::create_symlink(d / "root", d / "link");
  const fs::path root = d / "root";
  EXPECT_EQ(check_folder("rel", "asked for", root).error().message,
            "the code folder 'rel' (asked for) must be an absolute path");
  EXPECT_NE(check_folder((d / "gone").string(), "the project's codeFolder", root).error().message.find("is not there"),
            std::string::npos);
  for (const auto& in : {root, d / "root/inner", d / "link/inner"})
    EXPECT_NE(check_folder(in.string(), "asked for", root).error().message.find("is inside Rez's projects folder ("),
              std::string::npos)
        << in;
  EXPECT_TRUE(check_folder("  " + (d / "code").string() + " ", "asked for", root));
  fs::create_directories(d / "root-old");
  EXPECT_TRUE(check_folder((d / "root-old").string(), "asked for", root)) << "a sibling with a common prefix";

  // resolve: the project's setting decides before the workspace's, and a
  // refused one is the answer.
  project::Meta meta;
  meta.code_folder = "  ";
  EXPECT_FALSE(*resolve(root, meta)) << "blank is unset, and no workspace reader sets one";
  meta.code_folder = "relative";
  EXPECT_EQ(resolve(root, meta).error().message,
            "the code folder 'relative' (the project's codeFolder) must be an absolute path");
  meta.code_folder = (d / "code").string();
  EXPECT_EQ(**resolve(root, meta), d / "code");
}

}  // namespace
}  // namespace rez::code_folder
