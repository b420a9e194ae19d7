// The check runs while the shared database is connected: the document is the
// project's row of rez.checks, no checks.json is written, and a row that
// does not read as a runs document is named as such.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "planning/verify/check_runs.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::checks {
namespace {

TEST(CheckRunsDb, TheProjectsRowInsteadOfTheFile) {
  testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  testing::TempDir t;
  auto begun = begin_run(t.path(), "p1", NewRun{"unit", "test", "custom:.:test", "sh t.sh", std::nullopt});
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(begun->id, "chk_001");
  auto done = finish_run(t.path(), "p1", FinishedRun{"chk_001", {"ok"}, 0, 5});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(std::filesystem::exists(runs_path(t.path(), "p1")));
  auto loaded = load_runs(t.path(), "p1");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->next, 1u);
  ASSERT_EQ(loaded->runs.size(), 1u);
  EXPECT_EQ(loaded->runs[0].exit_code, 0);
  EXPECT_EQ(load_runs(t.path(), "p2")->runs.size(), 0u) << "no row is no runs";
  pg.sql(R"(update rez.checks set doc = '{"runs":[{"id":"x"}]}' where project_id = 'p1')");
  EXPECT_TRUE(load_runs(t.path(), "p1").error().message.starts_with("stored document is not readable: "));
  db::disconnect();
}

}  // namespace
}  // namespace rez::checks
