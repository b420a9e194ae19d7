// A plain project's task list while the shared database is connected: the
// list is the project's row of rez.tasks_v2 (no tasks.json), read fresh on
// every read, never written over when it does not read, and a save that
// fails still tells listeners the list changed.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/collections/load.hpp"
#include "project/collections/task_list_change.hpp"
#include "service/bus/bus.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::tasks {
namespace {

Result<void, std::string> add_task(const fs::path& root, const std::string& id, const std::string& title) {
  return change_raw(root, "p1", [&](TaskList& list) -> Result<bool, std::string> {
    Task t;
    t.id = id;
    t.title = title;
    t.status = "todo";
    list.tasks.push_back(t);
    ++list.next;
    return true;
  });
}

std::uint64_t tasks_revision() { return bus::revision(std::string("p1"), {"tasks"}); }

TEST(TasksInTheDatabase, TheProjectsRowHoldsTheListAndNoFileIsWritten) {
  testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  testing::TempDir t;
  fs::create_directories(t.path() / "p1");

  ASSERT_TRUE(add_task(t.path(), "task_1", "Deploy pipeline"));
  ASSERT_TRUE(add_task(t.path(), "task_2", "Write notes"));
  EXPECT_FALSE(fs::exists(t.path() / "p1" / "tasks.json"));
  EXPECT_EQ(pg.sql("select doc->'tasks'->1->>'title', doc->>'next' from rez.tasks_v2 where project_id = 'p1'"),
            "Write notes|2");
  auto loaded = load(t.path(), "p1");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->tasks.size(), 2u);
  EXPECT_EQ(loaded->tasks[0].title, "Deploy pipeline");

  // Another machine on the same database changed the row: the next read
  // sees it, cached reads too.
  ASSERT_TRUE(collections::load_tasks_cached(t.path(), "p1"));
  pg.sql("update rez.tasks_v2 set doc = jsonb_set(doc, '{tasks,0,title}', '\"Renamed\"') where project_id = 'p1'");
  auto cached = collections::load_tasks_cached(t.path(), "p1");
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ((**cached)[0]->task.title, "Renamed");

  // A row that does not read as a task list is refused, never written over.
  pg.sql(R"(update rez.tasks_v2 set doc = '{"tasks":[{"id":7}]}' where project_id = 'p1')");
  auto refused = add_task(t.path(), "task_3", "Lost");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the stored task list of p1 does not read"), std::string::npos) << refused.error();
  EXPECT_EQ(pg.sql("select doc::text from rez.tasks_v2 where project_id = 'p1'"), "{\"tasks\": [{\"id\": 7}]}");
  db::disconnect();
}

TEST(TasksInTheDatabase, ASaveThatFailsStillTellsListenersTheListChanged) {
  testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  testing::TempDir t;
  // Without its table the list reads as empty and the save is refused.
  pg.sql("drop table rez.tasks_v2");
  const std::uint64_t before = tasks_revision();
  auto failed = add_task(t.path(), "task_1", "Deploy pipeline");
  ASSERT_FALSE(failed);
  EXPECT_GT(tasks_revision(), before) << "the notice goes although nothing was saved";
  EXPECT_FALSE(fs::exists(t.path() / "p1" / "tasks.json"));
  // A step that finds nothing to save sends none.
  const std::uint64_t quiet = tasks_revision();
  ASSERT_TRUE(change_raw(t.path(), "p1", [](TaskList&) -> Result<bool, std::string> { return false; }));
  EXPECT_EQ(tasks_revision(), quiet);
  db::disconnect();
}

}  // namespace
}  // namespace rez::tasks
