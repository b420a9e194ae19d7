// The state cache while the projects live in a real Postgres database: no
// file can tell of a change there, so the save's raise of the write count
// and the store generation do.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/project_cache/caches.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::project_cache {
namespace {

TEST(StateCacheDatabase, ASaveIsSeenAtTheNextRead) {
  testing::PgCluster pg;
  testing::TempDir root;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  auto first = state(root.path(), "p1");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->current_step, 0u);
  const auto loads = state_loads();
  ASSERT_TRUE(state(root.path(), "p1"));
  EXPECT_EQ(state_loads(), loads) << "unchanged: served from the cache";

  project_state::ProjectState s;
  s.current_step = 4;
  ASSERT_TRUE(project_state::save(root.path(), "p1", s));
  EXPECT_EQ((*state(root.path(), "p1"))->current_step, 4u);

  // A row changed behind the service's back is seen once the store moves on.
  pg.sql(R"(update rez.project_state set doc = '{"currentStep":9}' where project_id = 'p1')");
  EXPECT_EQ((*state(root.path(), "p1"))->current_step, 4u) << "within 30 s, as the cache allows";
  db::disconnect();
  ASSERT_TRUE(db::connect(pg.url()));
  EXPECT_EQ((*state(root.path(), "p1"))->current_step, 9u) << "a new pool is a new store generation";
  db::disconnect();
}

}  // namespace
}  // namespace rez::project_cache
