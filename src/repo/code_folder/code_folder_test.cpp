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
