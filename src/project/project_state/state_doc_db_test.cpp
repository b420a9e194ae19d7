// The state document in the shared database: the row of rez.project_state on
// a real Postgres cluster, no file in the projects root.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/project_state/state_doc.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/razud/razud.hpp"

namespace rez::project_state {
namespace {

TEST(ProjectStateInTheDatabase, TheRowIsTheWholeRecord) {
  testing::PgCluster pg;
  testing::TempDir root;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  // A layout v2 folder with a trusting machine part: the database store
  // merges nothing of it.
  testing::write_file(root / "p1/rez.json", "{}");
  testing::write_file(root / "p1/.local/machine.json", R"({"trustCommands":true})");

  EXPECT_EQ(load(root.path(), "p1"), ProjectState{}) << "no row yet";
  ProjectState s;
  s.current_step = 3;
  s.trust_commands = true;
  s.lane = Lane::Fast;
  const std::uint64_t writes = razud::file_activity(root.path(), "p1");
  ASSERT_TRUE(save(root.path(), "p1", s));
  EXPECT_EQ(razud::file_activity(root.path(), "p1"), writes + 1) << "the save raises the project's write count";
  const auto doc = json::parse(pg.sql("select doc from rez.project_state where project_id = 'p1'"));
  ASSERT_TRUE(doc);
  const ProjectState back = load(root.path(), "p1");
  EXPECT_EQ(*doc, json::to_value(back)) << json::write(*doc);
  EXPECT_EQ(back.current_step, 3u);
  EXPECT_TRUE(back.trust_commands) << "the row keeps trust: there is no machine part in this store";
  EXPECT_FALSE(back.updated_at.empty());
  EXPECT_FALSE(std::filesystem::exists(root / "p1/state.json"));

  // A row that does not read, an invalid id, a move under way: the default.
  pg.sql(R"(update rez.project_state set doc = '{"lane":"slow"}' where project_id = 'p1')");
  EXPECT_EQ(load(root.path(), "p1"), ProjectState{});
  EXPECT_EQ(load(root.path(), "../p1"), ProjectState{});
  auto refused = save(root.path(), "P1", s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "project id 'P1' may only contain lowercase letters, digits, '-' and '_'");
  ASSERT_TRUE(save(root.path(), "p1", s));
  {
    db::MigrationGuard moving;
    ProjectState seen;
    std::thread([&] { seen = load(root.path(), "p1"); }).join();
    EXPECT_EQ(seen, ProjectState{}) << "a read refused while the database is migrated";
  }
  EXPECT_EQ(load(root.path(), "p1").current_step, 3u);
  db::disconnect();
}

}  // namespace
}  // namespace rez::project_state
