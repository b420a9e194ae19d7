// The notes store while the shared database is connected: one row of
// rez.memory per note, read back the same way as the files; an unreadable
// row is skipped by the listing.
#include <gtest/gtest.h>

#include "memory/memory/store.hpp"
#include "base/testing/testing.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::memory {
namespace {

TEST(MemoryStoreDb, RowsInsteadOfFiles) {
  rez::testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  rez::testing::TempDir dir;
  MemoryStore store{dir / "memory"};

  auto seeded = write_seeds(store);
  ASSERT_TRUE(seeded) << seeded.error().message;
  EXPECT_EQ(seeded->written.size(), 7u);
  EXPECT_FALSE(std::filesystem::exists(store.dir)) << "no files in database mode";
  RememberInput in;
  in.title = "Café au lait";
  in.body = "see [[x]]";
  in.kind = NoteKind::Gotcha;
  auto id = remember(store, in);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "caf-au-lait");
  EXPECT_EQ(get_note(store, "caf-au-lait")->links, std::vector<std::string>{"x"});
  ASSERT_TRUE(supersede(store, "caf-au-lait", std::nullopt));
  EXPECT_EQ(get_note(store, "caf-au-lait")->superseded_by, "(retired)");

  pg.sql(R"(insert into rez.memory (id, doc) values ('broken', '{"id":"broken"}'))");
  auto all = list_notes(store);
  EXPECT_EQ(all.size(), 8u) << "the unreadable row is left out";
  EXPECT_EQ(get_note(store, "broken").error().message.substr(0, 31), "stored document is not readable");
  EXPECT_EQ(recall(store, {.q = "lait"}).size(), 0u) << "a superseded note is not recalled";
  ASSERT_TRUE(forget(store, "caf-au-lait"));
  EXPECT_EQ(forget(store, "caf-au-lait").error().message, "no such memory: caf-au-lait");
  db::disconnect();
}

}  // namespace
}  // namespace rez::memory
