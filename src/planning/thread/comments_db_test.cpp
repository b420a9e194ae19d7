// The comment thread of a project kept in the shared database: a real
// Postgres cluster in a temp folder, its rez.comments row written whole
// with its counter, and no file beside the project.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "planning/thread/comments.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace db = rez::db;
namespace comments = rez::comments;

TEST(CommentThreadInTheDatabase, TheThreadLivesInItsRowWithItsCounter) {
  rez::testing::TempDir root;
  rez::testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());

  auto none = comments::load(root.path(), "p1");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->comments.empty());
  auto first = comments::add(root.path(), "p1", "project", " a ");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "cmt_001");
  EXPECT_EQ(comments::add(root.path(), "p1", "step:s1", "b")->id, "cmt_002");
  EXPECT_EQ(comments::add(root.path(), "p2", "project", "c")->id, "cmt_001");
  ASSERT_TRUE(comments::remove(root.path(), "p1", "cmt_002"));
  EXPECT_EQ(comments::add(root.path(), "p1", "project", "d")->id, "cmt_003");
  auto thread = comments::load(root.path(), "p1");
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->comments.size(), 2u);
  EXPECT_EQ(thread->comments[0].body, "a");
  EXPECT_EQ(thread->next, 3u);
  EXPECT_EQ(pg.sql("select count(*) from rez.comments"), "2");
  EXPECT_EQ(pg.sql("select doc->>'next' from rez.comments where project_id = 'p1'"), "3");
  EXPECT_FALSE(std::filesystem::exists(root / "p1"));
  EXPECT_EQ(comments::remove(root.path(), "p1", "cmt_009").error().message, "no comment 'cmt_009'");
  // An id the project rule refuses never reaches the database.
  EXPECT_FALSE(comments::load(root.path(), "../p1"));
  db::disconnect();
}
