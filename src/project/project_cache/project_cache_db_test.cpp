// The caches' checks while the projects live in a real Postgres database.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "project/project_cache/project_cache.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::project_cache {
namespace {

TEST(ProjectCacheDatabase, PoolTurnsTheFingerprintOffAndMovesTheStoreGeneration) {
  testing::TempDir root;
  testing::write_file(root / "p1/state.json", "{}");
  std::string_view names[] = {"state.json"};
  // Taken before any pool exists, as the baseline for the last check.
  const auto files = files_fingerprint(root.path(), "p1", names);
  ASSERT_NE(files, 0u);
  EXPECT_FALSE(change_tracker::database_pool_configured());

  testing::PgCluster pg;
  const auto before = change_tracker::store_generation();
  ASSERT_TRUE(db::connect(pg.url())) << "connect";
  // Only growth is checked, not a step of one, so connecting may raise the generation more than
  // once.
  EXPECT_GT(change_tracker::store_generation(), before);
  EXPECT_TRUE(change_tracker::database_pool_configured());
  // The file is still on disk and unchanged; the pool alone turns the answer to 0.
  EXPECT_EQ(files_fingerprint(root.path(), "p1", names), 0u);
  // The write counters still count.
  bump_write(root.path(), "p1");
  // The temporary root is new to the process-wide table, so the count starts from 0 and is exactly
  // 1 here.
  EXPECT_EQ(write_count(root.path(), "p1"), 1u);

  const auto connected = change_tracker::store_generation();
  db::disconnect();
  EXPECT_GT(change_tracker::store_generation(), connected);
  EXPECT_FALSE(change_tracker::database_pool_configured());
  // The file was not touched meanwhile, so disconnecting brings back the very same hash.
  EXPECT_EQ(files_fingerprint(root.path(), "p1", names), files);
}

}  // namespace
}  // namespace rez::project_cache
