/*
 * Exercises the connection pool, transactions and statement cache against real database files in
 * temporary directories. Several expectations depend on the pool's read counter, which starts at
 * zero for each new StoreDb and advances by one per read, so adding or removing a read changes
 * which slot later ones start at. Callbacks return a DbResult, which read() and write() pass out
 * to the assertions.
 */
#include "store/db/db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/testing/testing.hpp"

using namespace rez::store::store_db;
namespace fs = std::filesystem;

namespace {
DbPtr open_db(const fs::path& p, std::size_t n) {
  auto w = open_writer(p);
  EXPECT_TRUE(w) << (w ? "" : error_display(w.error()));
  auto db = open_pool(p, std::move(*w), n);
  EXPECT_TRUE(db);
  return *db;
}
}  // namespace

TEST(StoreDb, OpensInWalModeWithVersionVisibleOnEveryConnection) {
  rez::testing::TempDir t;
  // None of a, b and c is created by the test, so this also covers the writer making its parent
  // directories.
  fs::path p = t / "a/b/c/x.sqlite";
  auto db = open_db(p, 0);
  EXPECT_EQ(db->reader_count(), 1u);  // zero readers asked: one anyway
  ASSERT_TRUE(fs::exists(p));

  auto mode = write(*db, [](Conn& c) -> DbResult<std::string> {
    auto s = c.prepare("PRAGMA journal_mode");
    if (!s) return db_fail(s.error());
    (void)s->step();
    return s->text(0);
  });
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal");

  auto v0 = read(*db, [](Conn& c) { return user_version(c); });
  ASSERT_TRUE(v0);
  EXPECT_EQ(*v0, 0);
  // The reader was opened and used before this change, so the loop below shows that an existing
  // connection picks up the new version.
  ASSERT_TRUE(write(*db, [](Conn& c) { return set_user_version(c, 1); }));
  for (int i = 0; i < 3; ++i) {
    auto v = read(*db, [](Conn& c) { return user_version(c); });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 1);
  }
}

TEST(StoreDb, ReaderOnMissingFileFailsAndCreatesNothing) {
  rez::testing::TempDir t;
  auto r = open_reader(t / "none.sqlite");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreDbError::Kind::Sqlite);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix.
  EXPECT_EQ(error_display(r.error()).rfind("sqlite: ", 0), 0u);
  EXPECT_FALSE(fs::exists(t / "none.sqlite"));
  EXPECT_EQ(error_display(StoreDbError::io("disk gone")), "disk gone");
  remove_files(t / "none.sqlite");  // nothing there: no failure
}

TEST(StoreDb, ReadsStartAtSlotsInTurnAndWaitForTheirStartSlotWhenAllBusy) {
  rez::testing::TempDir t;
  auto db = open_db(t / "x.sqlite", 2);
  std::vector<std::size_t> seen;
  for (int i = 0; i < 4; ++i) {
    auto s = read(*db, [](Conn& c) -> DbResult<std::size_t> { return c.slot(); });
    ASSERT_TRUE(s);
    seen.push_back(*s);
  }
  // Four reads use tickets 0 to 3, which modulo two readers gives this sequence and leaves the
  // counter at 4.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 0, 1}));

  // Hold both slots; the next read starts at slot 0 and must wait for it,
  // even though slot 1 is released first.
  std::promise<void> release0, release1, held0, held1;
  auto f0 = release0.get_future().share();
  auto f1 = release1.get_future().share();
  std::thread a([&] {
    (void)read(*db, [&](Conn&) -> DbResult<int> { held0.set_value(); f0.wait(); return 0; });
  });
  // Waiting here makes thread a take ticket 4 and slot 0 before thread b can take ticket 5 and
  // slot 1.
  held0.get_future().wait();
  std::thread b([&] {
    (void)read(*db, [&](Conn&) -> DbResult<int> { held1.set_value(); f1.wait(); return 0; });
  });
  held1.get_future().wait();
  // Takes ticket 6, so it starts at slot 0. Both try-locks fail and it blocks on that slot's
  // mutex.
  auto third = std::async(std::launch::async, [&] {
    return read(*db, [](Conn& c) -> DbResult<std::size_t> { return c.slot(); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the third read reach its wait
  release1.set_value();
  b.join();
  // Slot 1 is free by now, yet the read must still be pending: its pass over the slots is over and
  // it waits for slot 0 alone.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release0.set_value();
  a.join();
  auto got = third.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST(StoreDb, FailedTransactionLeavesNoTraceAndBrokenSlotIsAvoided) {
  rez::testing::TempDir t;
  auto db = open_db(t / "x.sqlite", 2);
  ASSERT_TRUE(write(*db, [](Conn& c) { return c.exec("CREATE TABLE t (k TEXT PRIMARY KEY)"); }));
  auto r = write(*db, [](Conn& c) -> DbStatus {
    auto tx = Tx::begin(c);
    if (!tx) return db_fail(tx.error());
    if (auto st = c.exec("INSERT INTO t VALUES ('a')"); !st) return st;
    // The primary key rejects the second 'a' and the lambda returns early. Destroying tx then
    // rolls back the first insert as well, hence the count of 0 below.
    if (auto st = c.exec("INSERT INTO t VALUES ('a')"); !st) return st;  // duplicate key
    return tx->commit();
  });
  ASSERT_FALSE(r);
  auto n = read(*db, [](Conn& c) -> DbResult<std::int64_t> {
    auto s = c.cached("SELECT count(*) FROM t");
    if (!s) return db_fail(s.error());
    (void)s->step();
    return s->int64(0);
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  // Slot 1 (the next start) fails abnormally; later reads avoid it.
  auto bad = read(*db, [](Conn& c) -> DbResult<int> {
    if (c.slot() == 1) throw std::runtime_error("boom");
    return 0;
  });
  (void)read(*db, [](Conn&) -> DbResult<int> { return 0; });  // start 0
  // Ticket 3 would start at slot 1 again, but the broken slot is skipped and slot 0 answers
  // without throwing.
  auto bad2 = read(*db, [](Conn& c) -> DbResult<int> {
    if (c.slot() == 1) throw std::runtime_error("boom");
    return 0;
  });
  // Requires at least one of the two reads to have failed; by the ticket order it is the first.
  EXPECT_FALSE(bad.has_value() && bad2.has_value());
  // Tickets 4 to 7 start at 0, 1, 0, 1, and those aimed at slot 1 move on to slot 0.
  for (int i = 0; i < 4; ++i) {
    auto s = read(*db, [](Conn& c) -> DbResult<std::size_t> { return c.slot(); });
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, 0u);
  }
}

// The statement cache hands one statement to one user at a time: the same
// text taken again while the first is out gets its own statement, both give
// right answers, and a lent statement outlives any number of other texts.
TEST(StoreDb, CachedStatementsAreLentOnceAndSurviveEviction) {
  rez::testing::TempDir t;
  auto db = open_db(t / "x.sqlite", 1);
  auto r = write(*db, [](Conn& c) -> DbResult<std::string> {
    if (auto st = c.exec("CREATE TABLE t (k INTEGER); INSERT INTO t VALUES (1), (2), (3)"); !st) return db_fail(st.error());
    std::string seen;
    // Its statement goes back to the cache on return, so it is idle during the twenty other texts
    // and may have to be prepared again on the next call.
    auto count_above = [&](std::int64_t k) -> DbResult<std::int64_t> {
      auto s = c.cached("SELECT count(*) FROM t WHERE k > ?1");
      if (!s) return db_fail(s.error());
      s->bind(1, k);
      (void)s->step();
      return s->int64(0);
    };
    {
      auto outer = c.cached("SELECT k FROM t ORDER BY k");
      if (!outer) return db_fail(outer.error());
      for (;;) {
        auto row = outer->step();
        if (!row) return db_fail(row.error());
        if (!*row) break;
        // Read while outer is on its row; a wrong value here or a broken loop would mean that the
        // inner query had disturbed it.
        const std::int64_t k = outer->int64(0);
        // The same text while the outer one is stepping: a second statement.
        auto inner = c.cached("SELECT k FROM t ORDER BY k");
        if (!inner) return db_fail(inner.error());
        (void)inner->step();
        auto above = count_above(k);
        if (!above) return db_fail(above.error());
        // Inner shows 1 for every row, because it is either newly prepared or reset when given
        // back, and so starts from the first row.
        seen += std::to_string(k) + ":" + std::to_string(inner->int64(0)) + ":" + std::to_string(*above) + " ";
        // Twenty other texts push every idle statement out of the cache.
        for (int i = 0; i < 20; ++i) {
          auto s = c.cached("SELECT " + std::to_string(i) + " + k FROM t WHERE k = 1");
          if (!s) return db_fail(s.error());
          (void)s->step();
          // Only the row with k = 1 matches, so text i must give i + 1; for i = 7 that is 8.
          if (s->int64(0) != i + 1) return db_fail(StoreDbError::message("wrong row for text " + std::to_string(i)));
        }
      }
    }
    auto again = count_above(0);
    if (!again) return db_fail(again.error());
    return seen + std::to_string(*again);
  });
  ASSERT_TRUE(r) << error_display(r.error());
  // Each group is the outer k, the inner first row and the number of larger keys: for k = 2 only 3
  // is larger, giving 2:1:1. The last 3 counts the keys above 0.
  EXPECT_EQ(*r, "1:1:2 2:1:1 3:1:0 3");
}
