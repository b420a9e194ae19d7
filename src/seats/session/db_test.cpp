// The session document and the hand-off log in the shared database: a real
// Postgres cluster in a temp folder, bootstrapped with the schema.
#include <gtest/gtest.h>

#include "seats/session/session.hpp"
#include "terminals/handoff_log/handoff_log.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace json = rez::json;
namespace db = rez::db;

TEST(SessionInTheDatabase, TheDocumentAndTheHandoffLogLiveInTheirRows) {
  rez::testing::TempDir root;
  rez::testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());

  EXPECT_TRUE(rez::session::load(root.path()).empty());
  ASSERT_TRUE(rez::session::save(root.path(), json::parse(R"({"projectId":"p1"})")->as_object()));
  ASSERT_TRUE(rez::session::save(root.path(), json::parse(R"({"projectId":"p2","tabs":{}})")->as_object()));
  // The row's value replaces the earlier one (jsonb keeps its own key order).
  const json::Object doc = rez::session::load(root.path());
  EXPECT_EQ(doc.size(), 2u);
  ASSERT_TRUE(doc.find("projectId"));
  EXPECT_EQ(doc.find("projectId")->as_string(), "p2");
  EXPECT_TRUE(doc.find("tabs") && doc.find("tabs")->is_object());
  EXPECT_FALSE(std::filesystem::exists(root / "session.json"));

  auto first = rez::handoffs::create(root.path(), "p1", {"human", "triage", " a ", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "h_001");
  EXPECT_EQ(rez::handoffs::create(root.path(), "p1", {"plan", "triage", "b", "2026-01-01T00:00:01Z"})->id, "h_002");
  EXPECT_EQ(rez::handoffs::create(root.path(), "p2", {"human", "plan", "c", "2026-01-01T00:00:02Z"})->id, "h_001");
  ASSERT_TRUE(rez::handoffs::mark_read(root.path(), "p1", "h_001"));
  auto log = rez::handoffs::load(root.path(), "p1");
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_EQ(log->items.size(), 2u);
  EXPECT_EQ(log->next, 2u);
  EXPECT_EQ(log->items[0].status, "read");
  EXPECT_EQ(pg.sql("select count(*) from rez.handoffs"), "2");
  EXPECT_FALSE(std::filesystem::exists(root / "p1"));
  // An id the project rule refuses never reaches the database.
  EXPECT_FALSE(rez::handoffs::load(root.path(), "../p1"));
  db::disconnect();
}
