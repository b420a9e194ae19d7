// The Files-tab tree's lookups and names over a small tree.
#include "files/project_files_tree/files_tree.hpp"

#include <gtest/gtest.h>

namespace rez::files_tree {
namespace {

layout::FilesTree tree_of() {
  layout::FilesTree t;
  t.folders = {new_folder("dir_001", "Docs"), new_folder("dir_002", "Inner"), new_folder("dir_003", "Deep")};
  t.folders[1].parent_id = "dir_001";
  t.folders[2].parent_id = "dir_002";
  item_file::FileMeta f;
  f.id = "file_004";
  f.name = "Plan.md";
  f.folder_id = "dir_001";
  t.files.push_back(f);
  t.next_folder = 3;
  t.next_file = 3;
  return t;
}

TEST(FilesTree, NamesFoldersAndPaths) {
  layout::FilesTree t = tree_of();
  struct Case {
    std::optional<std::string> parent;
    std::string name;
    std::optional<std::string_view> leave_out;
    bool taken;
  } cases[] = {
      {std::nullopt, "docs", std::nullopt, true},        // ASCII case folded
      {"dir_001", "docs", std::nullopt, false},          // another parent
      {std::nullopt, "Docs", "dir_001", false},          // its own name on a rename
      {"dir_001", "PLAN.MD", std::nullopt, true},        // a file counts too
      {"dir_001", "Plan.mdx", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(name_in_use(t, c.parent, c.name, c.leave_out), c.taken) << c.name;

  auto path = folder_path(t, "dir_003");
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path.front()->id, "dir_001");
  EXPECT_EQ(path.back()->id, "dir_003");
  EXPECT_TRUE(folder_path(t, "nope").empty());
  t.folders[0].parent_id = "dir_003";  // a loop
  EXPECT_LE(folder_path(t, "dir_003").size(), t.folders.size() + 1);
  EXPECT_EQ(find_folder(t, "dir_002")->name, "Inner");
  EXPECT_EQ(find_folder(t, "DIR_002"), nullptr);  // ids are exact
}

TEST(FilesTree, NewIdsAreNeverInUse) {
  layout::FilesTree t = tree_of();
  // A plain tree counts on from its own counters, past what is taken.
  EXPECT_EQ(new_id(t, "dir"), "dir_004");
  EXPECT_EQ(new_id(t, "file"), "file_005");
  EXPECT_EQ(t.next_file, 5u);
  t.from_folder = true;
  const std::string id = new_id(t, "file");
  EXPECT_TRUE(id.starts_with("file_")) << id;
  EXPECT_NE(id, "file_004");
}

}  // namespace
}  // namespace rez::files_tree
