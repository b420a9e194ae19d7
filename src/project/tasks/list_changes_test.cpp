// The one-task changes of a plain project's task list.
#include "project/tasks/list_changes.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/collections/task_list_change.hpp"

namespace fs = std::filesystem;
namespace tasks = rez::tasks;

namespace {

// The values are pasted in unescaped, so ids and titles here must not contain quotes or
// backslashes.
std::string task_json(const std::string& id, const std::string& title) {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","status":"todo","createdAt":"2026-01-01T00:00:00Z"})";
}

// Folds the stored list into one line of id:title:status, each followed by a space, so one
// comparison checks order, content and count. It reads through load, so it sees what was saved.
std::string ids_and_titles(const fs::path& root) {
  auto list = tasks::load(root, "p");
  EXPECT_TRUE(list) << (list ? "" : list.error());
  std::string out;
  if (list)
    for (const auto& t : list->tasks) out += t.id + ":" + t.title + ":" + t.status + " ";
  return out;
}

// The steps build on each other: each one starts from the list the step before it saved.
TEST(TaskListChanges, DeleteReplaceAndMarkDone) {
  rez::testing::TempDir root;
  // The id "a" appears twice on purpose, around "b", to show that a delete takes both and keeps
  // the rest.
  rez::testing::write_file(root / "p" / "tasks.json", R"({"tasks":[)" + task_json("a", "A") + "," +
                                                          task_json("b", "B") + "," + task_json("a", "A2") +
                                                          R"(],"next":2,"migrated":[]})");
  auto missing = tasks::delete_in_list(root.path(), "p", "zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such task: zz");
  EXPECT_EQ(ids_and_titles(root.path()), "a:A:todo b:B:todo a:A2:todo ");
  ASSERT_TRUE(tasks::delete_in_list(root.path(), "p", "a"));
  EXPECT_EQ(ids_and_titles(root.path()), "b:B:todo ");

  auto current = tasks::load(root.path(), "p");
  ASSERT_TRUE(current);
  rez::v2_tasks::Task other = current->tasks.front();
  // A foreign id goes in, to show that the replaced task keeps "b".
  other.id = "elsewhere";
  other.title = "B2";
  auto replaced = tasks::replace_in_list(root.path(), "p", "b", other);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->id, "b");
  EXPECT_EQ(ids_and_titles(root.path()), "b:B2:todo ");
  EXPECT_EQ(tasks::replace_in_list(root.path(), "p", "zz", other).error().message, "no such task: zz");

  auto first = tasks::mark_done_in_list(root.path(), "p", "b", true);
  ASSERT_TRUE(first);
  // Marking a finished task again must still renew its time, hence the differing updated_at values
  // below.
  auto second = tasks::mark_done_in_list(root.path(), "p", "b", true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "done");
  EXPECT_NE(first->updated_at, second->updated_at);
  ASSERT_TRUE(tasks::mark_done_in_list(root.path(), "p", "b", false));
  EXPECT_EQ(ids_and_titles(root.path()), "b:B2:todo ");
}

}  // namespace
