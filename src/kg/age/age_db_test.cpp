// The mirror's side in a real database without Apache AGE (this machine's
// Postgres has none): the sentences of the steps that can run here, and a
// connection that stays usable after each failure.
#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "kg/age/age.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace age = rez::age;

namespace {

TEST(AgeDatabase, WithoutAConnectionBothSayNoneIsConnected) {
  rez::db::disconnect();
  auto q = age::run_query("select 1", 1);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "no database connected");
  auto w = age::write_mirror(age::graph_name("p1"), {}, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "no database connected");
  EXPECT_FALSE(age::graph_store_handle());
}

TEST(AgeDatabase, APostgresWithoutAgeFailsAtTheSessionSetupEveryTime) {
  rez::testing::PgCluster pg;
  ASSERT_TRUE(rez::db::connect(pg.url()));
  EXPECT_FALSE(age::graph_store_handle());
  rez::json::Array nodes;
  rez::json::Object n;
  n.push_back("id", "task:t1");
  n.push_back("kind", "task");
  nodes.push_back(rez::json::Value(std::move(n)));
  // Twice each: the failed transaction is rolled back, so the pooled
  // connection answers the next call with the same sentence.
  for (int round = 0; round < 2; ++round) {
    auto q = age::run_query("select 1", 1);
    ASSERT_FALSE(q);
    const std::string& qs = q.error().message;
    EXPECT_EQ(qs.rfind("age: session setup: ", 0), 0u) << qs;
    EXPECT_NE(qs.find("age"), std::string::npos);
    auto w = age::write_mirror(age::graph_name("p1"), nodes, {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message.rfind("age: session setup: ", 0), 0u) << w.error().message;
    EXPECT_EQ(w.error().message, qs) << "one sentence for one failed step";
  }
  rez::db::disconnect();
}

}  // namespace
