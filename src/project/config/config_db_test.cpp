// The workspace document in the shared database: the one row of
// rez.workspace on a real Postgres cluster, no file in the projects root.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/config/store.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace rez::config {
namespace {

TEST(WorkspaceInTheDatabase, DefaultsUpgradesSavesAndABadRow) {
  testing::PgCluster pg;
  testing::TempDir root;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  ASSERT_TRUE(database_configured());
  WorkspaceStore store(root.path());

  // No row: the defaults are written to the row, and no file is made.
  auto w = load_workspace(store);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(pg.sql("select doc->>'version' from rez.workspace where only_one"), "33");
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));

  // A save goes to the row; the next load reads it back.
  Workspace changed = *w;
  changed.terminal.grid = "alacritty";
  ASSERT_TRUE(links::save_workspace(store, changed));
  EXPECT_EQ(pg.sql("select doc->'terminal'->>'grid' from rez.workspace"), "alacritty");
  auto back = load_workspace(store);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->terminal.grid, "alacritty");
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));

  pg.sql(R"(update rez.workspace set doc = '{"version":"x"}')");
  auto bad = load_workspace(store);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("the workspace document in the database is not valid: "))
      << bad.error().message;
  EXPECT_TRUE(bad.error().message.ends_with(". Fix it, or delete the row in rez.workspace to regenerate the defaults."));
  EXPECT_EQ(pg.sql("select doc->>'version' from rez.workspace"), "x") << "a bad row is left as it is";

  db::disconnect();
  EXPECT_FALSE(database_configured());
}

}  // namespace
}  // namespace rez::config
